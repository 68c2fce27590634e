#include "mid/mid.hpp"
#include "../high/high.hpp"
