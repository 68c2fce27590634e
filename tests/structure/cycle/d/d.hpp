#pragma once
#include "a/a.hpp"
#include "missing/x.hpp"
