// Broken internal invariants and broken host contracts end the process, whatever the build
// type: a plug-in that went on with a corrupt lock or ring would corrupt the host instead.
// The message names the expression and the method, as glibc's assert does.
#ifndef KIV_ASSERT_H
#define KIV_ASSERT_H

// Declared here because <assert.h> leaves it out when NDEBUG is set.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

#define KIV_ASSERT(expr) \
    ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
