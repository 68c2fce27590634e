#include "c/c.hpp"
#include "a/a.hpp"
