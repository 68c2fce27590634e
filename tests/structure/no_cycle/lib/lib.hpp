#pragma once
#include "types/types.hpp"
