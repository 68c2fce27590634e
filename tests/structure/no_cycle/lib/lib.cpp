#include "lib/lib.hpp"
#include "impl/inner.hpp"
