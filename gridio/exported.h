#pragma once
// The entry points as this library defines them: declared with default visibility so that they
// stay exported while everything else is built hidden (the version script lists them too).

#pragma GCC visibility push(default)
#include "gridio/gridio.h"
#pragma GCC visibility pop
