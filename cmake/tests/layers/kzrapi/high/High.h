// A module above "low".
#pragma once

struct High {};
