#pragma once
#include "lib/lib.hpp"
