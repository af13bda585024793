/* Functions for the native-call tests: each records the raw values it was
 * given, so a test sees exactly what reached each register and stack slot,
 * and returns something that depends on every argument's place. */
#include <stddef.h>
#include <stdint.h>

uint64_t tl_ints[32];
double tl_vecs[16];
float tl_floats[16];
int tl_calls;

uint64_t tl_record6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
    tl_ints[0] = a;
    tl_ints[1] = b;
    tl_ints[2] = c;
    tl_ints[3] = d;
    tl_ints[4] = e;
    tl_ints[5] = f;
    tl_calls++;
    return a;
}

/* Six integers and nine floating-point values: the ninth has no vector
 * register left and takes the first stack slot. */
double tl_six_nine(int64_t i1, int64_t i2, int64_t i3, int64_t i4, int64_t i5, int64_t i6,
                   double d1, double d2, double d3, double d4, double d5, float f6, float f7,
                   float f8, float f9)
{
    const int64_t is[6] = {i1, i2, i3, i4, i5, i6};
    for (int k = 0; k < 6; k++)
        tl_ints[k] = (uint64_t)is[k];
    tl_vecs[0] = d1;
    tl_vecs[1] = d2;
    tl_vecs[2] = d3;
    tl_vecs[3] = d4;
    tl_vecs[4] = d5;
    tl_floats[5] = f6;
    tl_floats[6] = f7;
    tl_floats[7] = f8;
    tl_floats[8] = f9;
    tl_calls++;
    return f9 * 1000.0 + (double)i6;
}

/* Six integers and eight doubles fill the registers; then an integer, a
 * ninth double and another integer share the stack in argument order. */
double tl_interleaved(int32_t a, double x1, int32_t b, double x2, int32_t c, int32_t d,
                      int32_t e, int32_t f, double x3, double x4, double x5, double x6,
                      double x7, double x8, int32_t g, double x9, int32_t h)
{
    const int32_t is[8] = {a, b, c, d, e, f, g, h};
    const double xs[9] = {x1, x2, x3, x4, x5, x6, x7, x8, x9};
    for (int k = 0; k < 8; k++)
        tl_ints[k] = (uint64_t)(int64_t)is[k];
    for (int k = 0; k < 9; k++)
        tl_vecs[k] = xs[k];
    tl_calls++;
    return x9 * 100.0 + g * 10.0 + h;
}

/* Six registers and all sixteen stack slots. */
uint64_t tl_many(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                 uint64_t s1, uint64_t s2, uint64_t s3, uint64_t s4, uint64_t s5, uint64_t s6,
                 uint64_t s7, uint64_t s8, uint64_t s9, uint64_t s10, uint64_t s11, uint64_t s12,
                 uint64_t s13, uint64_t s14, uint64_t s15, uint64_t s16)
{
    const uint64_t v[22] = {a1, a2, a3, a4, a5, a6, s1, s2, s3, s4, s5, s6,
                            s7, s8, s9, s10, s11, s12, s13, s14, s15, s16};
    uint64_t sum = 0;
    for (int k = 0; k < 22; k++) {
        tl_ints[k] = v[k];
        sum = sum * 3 + v[k];
    }
    tl_calls++;
    return sum;
}

/* Results of every kind, from a full 64-bit register. */
uint64_t tl_ret_u64(uint64_t v)
{
    tl_calls++;
    return v;
}

float tl_ret_float(float v)
{
    tl_calls++;
    return v * 2.0f;
}

double tl_ret_double(double v)
{
    tl_calls++;
    return v / 4.0;
}

void *tl_ret_ptr(char *p, int64_t offset)
{
    tl_calls++;
    return offset < 0 ? NULL : p + offset;
}

void tl_count(void)
{
    tl_calls++;
}
