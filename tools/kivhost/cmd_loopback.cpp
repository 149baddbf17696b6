#include "commands.h"
namespace kivhost { int runLoopback(const std::string&, const LoopbackOptions&) { return 1; } }
