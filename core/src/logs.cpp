#include "logs.hpp"
