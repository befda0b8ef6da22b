// A text from a peer or a user made safe to print on a terminal: trailing line ends dropped, every other
// control character (and DEL) shown as '?'; tabs stay.
#pragma once

#include <string>

std::string printable_text(std::string text);
