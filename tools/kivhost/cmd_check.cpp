#include "commands.h"
namespace kivhost { int runCheck(const std::string&, const CheckOptions&) { return 1; } }
