// The system's text for an error number ("No such file or directory"),
// the one wrapper of strerror_r for every layer.  The text is held by
// value, so that threads share no buffer.  No C++ runtime.
#ifndef ZQ_BASE_ERRNO_TEXT_H
#define ZQ_BASE_ERRNO_TEXT_H

#include <string.h>

namespace zq {

struct ErrnoText {
    char text[128];
    const char *c_str() const { return text; }
};

// strerror_r is the GNU one: it returns its text, which lies in the buffer
// only for numbers it has no text of its own for.
inline ErrnoText errno_text(int err) {
    ErrnoText t;
    const char *s = strerror_r(err, t.text, sizeof t.text);
    if (s != t.text) {
        size_t n = strlen(s);
        if (n >= sizeof t.text)
            n = sizeof t.text - 1;
        memcpy(t.text, s, n);
        t.text[n] = '\0';
    }
    return t;
}

} // namespace zq

#endif // ZQ_BASE_ERRNO_TEXT_H
