// The C library's system hooks for the chip image. The node has no console, no files and no
// heap: output and input report failure, and a request for memory is refused.
#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

#undef errno
extern int errno;

extern "C" {

void *_sbrk(ptrdiff_t increment) {
    (void)increment;
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
}

int _write(int file, const char *data, int length) {
    (void)file;
    (void)data;
    (void)length;
    errno = ENOSYS;
    return -1;
}

int _read(int file, char *data, int length) {
    (void)file;
    (void)data;
    (void)length;
    errno = ENOSYS;
    return -1;
}

int _close(int file) {
    (void)file;
    errno = EBADF;
    return -1;
}

int _fstat(int file, struct stat *st) {
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file) {
    (void)file;
    return 1;
}

int _lseek(int file, int offset, int whence) {
    (void)file;
    (void)offset;
    (void)whence;
    errno = ESPIPE;
    return -1;
}

int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

int _getpid(void) {
    return 1;
}

[[noreturn]] void _exit(int status) {
    (void)status;
    for (;;) {
    }
}

} // extern "C"
