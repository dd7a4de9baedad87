// A converter library for the dll_xref path: byte b is the code point 0x100 + b.
#include <cstdint>

extern "C" {

// Two C converters with optional pointers for reporting an error number and counting the bytes
// read; both pointers start null and are tested before use.
int* testconv_errno = nullptr;
std::uint32_t* testconv_bytes = nullptr;

int testconv_in(std::uint16_t* out, int capacity, const unsigned char* in, int count)
{
    int n = 0;
    // With count 0 the input ends at its first zero; otherwise zeros are converted too.
    for (int i = 0; (count == 0 ? in[i] != 0 : i < count) && n < capacity; ++i) {
        out[n++] = std::uint16_t(0x100 + in[i]);
        if (testconv_bytes)
            ++*testconv_bytes;
    }
    if (n < capacity)
        out[n] = 0;
    return n;
}

int testconv_out(unsigned char* out, int size, const std::uint16_t* in, int count)
{
    int n = 0;
    for (int i = 0; (count == 0 ? in[i] != 0 : i < count) && n < size; ++i) {
        if (in[i] < 0x100 || in[i] > 0x1FF) {
            if (testconv_errno)
                *testconv_errno = -5;
            break;
        }
        out[n++] = static_cast<unsigned char>(in[i] - 0x100);
    }
    // A full buffer gets no terminator, so callers need the returned count.
    if (n < size)
        out[n] = 0;
    return n;
}
}
