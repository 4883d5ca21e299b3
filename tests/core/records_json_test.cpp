#include "core/records_json.hpp"
