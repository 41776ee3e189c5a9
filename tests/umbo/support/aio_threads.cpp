// ThreadSanitizer cannot follow glibc's asynchronous-I/O helper threads:
// they are started inside the C library, unseen by the sanitizer, and one
// that starts a further helper crashes it. Under ThreadSanitizer the test
// programs therefore keep glibc to one helper thread, set before the first
// request as glibc requires. Other builds use glibc's defaults.
#include <aio.h>
#include <string.h>

namespace {

#if defined(__SANITIZE_THREAD__)
struct OneAioHelperThread {
  OneAioHelperThread() {
    struct aioinit init;
    memset(&init, 0, sizeof(init));
    init.aio_threads = 1;
    init.aio_num = 64;
    aio_init(&init);
  }
};
OneAioHelperThread g_oneAioHelperThread;
#endif

} // namespace
