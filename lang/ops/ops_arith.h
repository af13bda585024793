// The 32-bit integer arithmetic shared by the container operations: it wraps
// where C++ would overflow, never traps, and masks shift counts; and the
// channel rules of the colour operations. The float to integer conversions
// come from the engine's numeric header.
#pragma once

#include <cstdint>

#include "engine/base/numeric.h"

namespace vel_ops_arith {

inline int32_t wadd(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
inline int32_t wsub(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a - (uint32_t)b);
}
inline int32_t wmul(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a * (uint32_t)b);
}

// Quotients that cannot trap: a divisor of 0 gives 0 and INT32_MIN / -1
// gives INT32_MIN, the low 32 bits of the true quotient.
inline int32_t sdiv(int32_t a, int32_t b)
{
    if (b == 0) return 0;
    if (b == -1) return wsub(0, a);
    return a / b;
}

// Shift counts keep their low five bits, negative counts included.
inline int32_t shl(int32_t e, int32_t s)
{
    return (int32_t)((uint32_t)e << (s & 31));
}
inline int32_t sar(int32_t e, int32_t s)
{
    return e >> (s & 31);
}

// Colour words: 0x00BBGGRR, channel by channel, the top byte cleared.
template <typename F> inline uint32_t per_channel(uint32_t a, uint32_t b, F f)
{
    uint32_t r = 0;
    for (int k = 0; k < 24; k += 8)
        r |= (uint32_t)f((int32_t)((a >> k) & 255), (int32_t)((b >> k) & 255)) << k;
    return r;
}

// The channel rules, each channel 0-255: sums and differences saturate;
// multiplying by b, and dividing (multiplying by 255 - b), keep the top
// eight bits of the 16-bit product.
// They are lambdas so that per_channel inlines them as it would its own.
inline constexpr auto ch_add = [](int32_t a, int32_t b) { return a + b > 255 ? 255 : a + b; };
inline constexpr auto ch_sub = [](int32_t a, int32_t b) { return a > b ? a - b : 0; };
inline constexpr auto ch_mul = [](int32_t a, int32_t b) { return (a * b) >> 8; };
inline constexpr auto ch_div = [](int32_t a, int32_t b) { return (a * (255 - b)) >> 8; };

}  // namespace vel_ops_arith
