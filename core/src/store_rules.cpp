#include "store_rules.hpp"
