// Start-up of the object model.
#pragma once

// Installs the makers of every framework class that can arrive on a stream, so that decoders can build
// what a stream names. Daemons call it once at start-up, before they install their own subclasses'
// makers; calling it again reinstalls the framework's makers.
void register_model_allocators();
