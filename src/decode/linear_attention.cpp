/*
 * Implements the Gated DeltaNet steps for one decode token with AVX2, and with an AVX-512 head
 * routine when one is in use. A token takes this path: la_uninterleave splits qkvz into a
 * contiguous q|k|v block and z, la_conv_update shifts and convolves each channel's window, and a
 * SiLU follows. Next, la_qkv_normalize L2-normalizes q and k per key head and repeats them for
 * every value head, and la_gates turns ba into a decay and beta per value head. Finally,
 * la_recurrent_update_avx2 applies the delta rule to each head's dk × dv state. Every function
 * derives its lengths through linear_attention_sizes, and the two host entry points check each
 * host pointer's extent before running the same chain.
 */
#include "decode/linear_attention.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "decode/attention_avx512.hpp"
#include "decode/exp_simd.hpp"

namespace orvane::decode {

namespace {

// This is also the size of the stack accumulator in recurrent_columns, so no single pass may span
// more columns.
constexpr std::size_t kRecurCols = 256;  // columns of a head's rows handled per pass
constexpr std::size_t kParallelChannels = 2048;  // convolution channels per pool task at least

// Pool tasks for n independent channels: one per thread when there are at least kParallelChannels, and no
// task smaller than half of that.
std::size_t parallel_ranges(std::size_t n) {
    // Example: n = 6144 gives up to 6 tasks of 1024 channels each, while fewer than 2048 channels
    // run as one task.
    return n >= kParallelChannels ? std::min(pool::num_threads(), n / kParallelChannels * 2) : 1;
}

void check_len(std::size_t have, std::size_t need, const char* what) {
    ORVANE_CHECK(have >= need, "{} holds {} values, needs {}", what, have, need);
}

// The delta rule for one head over columns [c0, c1) of its dk rows (row stride dv).
void recurrent_columns(float* s, const float* q, const float* k, const float* v, float d, float beta, float* out,
                       std::size_t dk, std::size_t dv, std::size_t c0, std::size_t c1) {
    // Aligned to 32 bytes so that the aligned AVX load and store forms can be used on acc.
    alignas(32) float acc[kRecurCols];
    const std::size_t w = c1 - c0;
    const std::size_t w8 = w / 8 * 8;
    const __m256 dd = _mm256_set1_ps(d);
    // First pass: each state row is decayed by d in place, and acc gathers the key-weighted sum of
    // the decayed rows (kᵀS) for these columns.
    std::fill(acc, acc + w, 0.0f);
    for (std::size_t l = 0; l < dk; ++l) {
        float* row = s + l * dv + c0;
        const __m256 kl = _mm256_set1_ps(k[l]);
        for (std::size_t j = 0; j < w8; j += 8) {
            const __m256 x = _mm256_mul_ps(dd, _mm256_loadu_ps(row + j));
            _mm256_storeu_ps(row + j, x);
            _mm256_store_ps(acc + j, _mm256_fmadd_ps(kl, x, _mm256_load_ps(acc + j)));
        }
        // The scalar tail uses fma so that its rounding matches the fused vector lanes.
        for (std::size_t j = w8; j < w; ++j) {
            row[j] = d * row[j];
            acc[j] = std::fma(k[l], row[j], acc[j]);
        }
    }
    // acc becomes delta, then the output accumulator starts from zero in `out`.
    for (std::size_t j = 0; j < w; ++j) acc[j] = beta * (v[c0 + j] - acc[j]);
    float* o = out + c0;
    std::fill(o, o + w, 0.0f);
    // Second pass: each row gains k[l] × delta, and out accumulates q over the updated rows, so
    // the output reads the new state. Columns never mix, which is why a head can be split into
    // passes.
    for (std::size_t l = 0; l < dk; ++l) {
        float* row = s + l * dv + c0;
        const __m256 kl = _mm256_set1_ps(k[l]);
        const __m256 ql = _mm256_set1_ps(q[l]);
        for (std::size_t j = 0; j < w8; j += 8) {
            const __m256 x = _mm256_fmadd_ps(kl, _mm256_load_ps(acc + j), _mm256_loadu_ps(row + j));
            _mm256_storeu_ps(row + j, x);
            _mm256_storeu_ps(o + j, _mm256_fmadd_ps(ql, x, _mm256_loadu_ps(o + j)));
        }
        for (std::size_t j = w8; j < w; ++j) {
            row[j] = std::fma(k[l], acc[j], row[j]);
            o[j] = std::fma(q[l], row[j], o[j]);
        }
    }
}

// The width-4 convolution of channels [0, n) (n a multiple of 8), eight channels at a time, each with the
// arithmetic of the one-channel loop: the state row shifted left with the new input appended, then
// ((((0 + s0 w0) + s1 w1) + s2 w2) + s3 w3). A pair of channels' rows fills one register; the products are
// transposed so that the four additions run across eight channels.
void conv4_blocks(const float* mixed, float* st, const float* w, float* y, std::size_t n) {
    // Input of channel 2k (2k + 1) into lane 3 (7) of register k, for the append.
    const __m256i append[4] = {_mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1), _mm256_setr_epi32(0, 0, 0, 2, 0, 0, 0, 3),
                               _mm256_setr_epi32(0, 0, 0, 4, 0, 0, 0, 5), _mm256_setr_epi32(0, 0, 0, 6, 0, 0, 0, 7)};
    // The transposed sums hold channels 0 2 4 6 | 1 3 5 7; back to 0 .. 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // State and weight advance 32 floats per block: eight channels of four taps each.
    for (std::size_t c = 0; c < n; c += 8, st += 32, w += 32) {
        const __m256 x = _mm256_loadu_ps(mixed + c);
        __m256 p[4];
        for (int k = 0; k < 4; ++k) {
            const __m256 row = _mm256_loadu_ps(st + 8 * k);
            // Within each 128-bit half, the permute moves taps 1 to 3 down. The blend with mask
            // 0x88 (lanes 3 and 7) then puts channel 2k's or 2k + 1's new input into the last tap,
            // giving [s1 s2 s3 x].
            const __m256 shifted = _mm256_blend_ps(_mm256_permute_ps(row, _MM_SHUFFLE(3, 3, 2, 1)),
                                                   _mm256_permutevar8x32_ps(x, append[k]), 0x88);
            _mm256_storeu_ps(st + 8 * k, shifted);
            p[k] = _mm256_mul_ps(shifted, _mm256_loadu_ps(w + 8 * k));
        }
        // p[k] = [ch 2k: q0 q1 q2 q3 | ch 2k+1: q0 q1 q2 q3]; taps across channels 0 2 4 6 | 1 3 5 7.
        const __m256 lo01 = _mm256_unpacklo_ps(p[0], p[1]);  // c0q0 c2q0 c0q1 c2q1 | c1q0 c3q0 c1q1 c3q1
        const __m256 hi01 = _mm256_unpackhi_ps(p[0], p[1]);  // c0q2 c2q2 c0q3 c2q3 | c1q2 c3q2 c1q3 c3q3
        const __m256 lo23 = _mm256_unpacklo_ps(p[2], p[3]);
        const __m256 hi23 = _mm256_unpackhi_ps(p[2], p[3]);
        const __m256 q0 = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q1 = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 q2 = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q3 = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2));
        // Starting from zero and adding q0 to q3 in order follows the scalar loop's order of
        // additions.
        __m256 acc = _mm256_add_ps(_mm256_setzero_ps(), q0);
        acc = _mm256_add_ps(acc, q1);
        acc = _mm256_add_ps(acc, q2);
        acc = _mm256_add_ps(acc, q3);
        _mm256_storeu_ps(y + c, _mm256_permutevar8x32_ps(acc, order));
    }
}

// The convolution of channels [c0, c1) (c0 a multiple of 8): shift, append, products added in j order to 0.
void conv_channels(const float* mixed, float* state, const float* weight, float* y, std::size_t c0, std::size_t c1,
                   std::size_t kernel_dim) {
    float* st = state + c0 * kernel_dim;
    const float* w = weight + c0 * kernel_dim;
    if (kernel_dim == 4) {
        // Whole groups of eight channels go to the vector routine. The remaining channels run the
        // scalar form of the same arithmetic, and la_conv_update leaves such a remainder only to
        // its last range.
        const std::size_t blocks = (c1 - c0) / 8 * 8;
        conv4_blocks(mixed + c0, st, w, y + c0, blocks);
        st += 4 * blocks;
        w += 4 * blocks;
        for (std::size_t c = c0 + blocks; c < c1; ++c, st += 4, w += 4) {
            const float s0 = st[1], s1 = st[2], s2 = st[3], s3 = mixed[c];
            st[0] = s0;
            st[1] = s1;
            st[2] = s2;
            st[3] = s3;
            float acc = 0.0f;
            acc += s0 * w[0];
            acc += s1 * w[1];
            acc += s2 * w[2];
            acc += s3 * w[3];
            y[c] = acc;
        }
        return;
    }
    // Any other kernel width takes this path. Example with kernel_dim 3: the window [a b c] and
    // input x become [b c x], and y = b w0 + c w1 + x w2.
    const std::size_t last = kernel_dim - 1;
    for (std::size_t c = c0; c < c1; ++c, st += kernel_dim, w += kernel_dim) {
        for (std::size_t j = 0; j < last; ++j) st[j] = st[j + 1];
        st[last] = mixed[c];
        float acc = 0.0f;
        for (std::size_t j = 0; j < kernel_dim; ++j) acc += st[j] * w[j];
        y[c] = acc;
    }
}

// 1 / sqrt(sum of squares in index order), 0 for a zero vector.
float inverse_norm(const float* x, std::size_t n) {
    float sumsq = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sumsq += x[j] * x[j];
    // A zero vector yields 0, so its normalized form is zeros rather than NaN.
    return sumsq == 0.0f ? 0.0f : 1.0f / std::sqrt(sumsq);
}

// A host buffer of the given element count (f32) must be usable before it is touched.
void check_host(const char* name, const void* address, std::size_t count) {
    // The extent is count elements of 4 bytes each, and an error goes to fail before the buffer is
    // accessed.
    if (auto error = host_extent_error(name, address, {count, 4})) fail(*error);
}

}  // namespace

LinearAttentionSizes linear_attention_sizes(const LinearAttentionShape& s) {
    // Any function that gets its sizes through this one therefore rejects an hr or kernel_dim of
    // zero.
    ORVANE_CHECK(s.hr != 0, "hr must not be 0");
    ORVANE_CHECK(s.kernel_dim != 0, "kernel_dim must not be 0");
    // nk × hr is computed with an overflow check and must equal nv, so every key head serves
    // exactly hr value heads.
    const auto nv = checked_mul(s.nk, s.hr);
    ORVANE_CHECK(nv && *nv == s.nv, "nv {} must equal nk {} × hr {}", s.nv, s.nk, s.hr);
    LinearAttentionSizes z;
    const std::size_t key_dim = size_mul(s.nk, s.dk);
    // q and k are sized per value head because la_qkv_normalize repeats each key head's q and k hr
    // times. Example: nk 16, hr 2 and dk = dv = 128 with kernel 4 give qk = vz = 4096, qkvz 12288,
    // conv_dim 8192, conv_state 32768 and state 524288.
    z.qk = size_mul(s.nv, s.dk);
    z.vz = size_mul(s.nv, s.dv);
    z.qkvz = size_add(size_mul(key_dim, 2), size_mul(z.vz, 2));  // nk × (2 dk + 2 hr dv)
    z.ba = size_mul(s.nv, 2);
    z.conv_dim = size_add(size_mul(key_dim, 2), z.vz);
    z.conv_state = size_mul(z.conv_dim, s.kernel_dim);
    z.state = size_mul(z.qk, s.dv);
    return z;
}

void la_uninterleave(std::span<const float> qkvz, std::span<float> mixed, std::span<float> z,
                     const LinearAttentionShape& shape) {
    require_avx2_fma();
    const LinearAttentionSizes n = linear_attention_sizes(shape);
    check_len(qkvz.size(), n.qkvz, "qkvz");
    check_len(mixed.size(), n.conv_dim, "mixed");
    check_len(z.size(), n.vz, "z");
    const std::size_t dk = shape.dk;
    const std::size_t vblock = shape.hr * shape.dv;
    // Each key head's group holds q (dk), k (dk), v (hr × dv) and z (hr × dv), in that order.
    const std::size_t group = 2 * dk + 2 * vblock;
    const std::size_t key_dim = shape.nk * dk;
    // In mixed, q goes to [0, key_dim), k to [key_dim, 2 key_dim) and v to [2 key_dim, conv_dim),
    // each key head in its own slot. Example with dk 128, hr 2, dv 128: head 1 reads from offset
    // 768 and writes its v at 4096 + 256.
    for (std::size_t i = 0; i < shape.nk; ++i) {
        const float* src = qkvz.data() + i * group;
        std::copy_n(src, dk, mixed.data() + i * dk);
        std::copy_n(src + dk, dk, mixed.data() + key_dim + i * dk);
        std::copy_n(src + 2 * dk, vblock, mixed.data() + 2 * key_dim + i * vblock);
        std::copy_n(src + 2 * dk + vblock, vblock, z.data() + i * vblock);
    }
}

void la_conv_update(std::span<const float> mixed, std::span<float> conv_state, std::span<const float> conv_weight,
                    std::span<float> y, std::size_t conv_dim, std::size_t kernel_dim) {
    require_avx2_fma();
    ORVANE_CHECK(kernel_dim != 0, "kernel_dim must not be 0");
    const std::size_t cells = size_mul(conv_dim, kernel_dim);
    check_len(mixed.size(), conv_dim, "mixed");
    check_len(conv_state.size(), cells, "conv state");
    check_len(conv_weight.size(), cells, "conv weight");
    check_len(y.size(), conv_dim, "convolution output");
    // Channels are independent: ranges of them (multiples of eight) run on the pool when there are many.
    const std::size_t tasks = parallel_ranges(conv_dim);
    pool::parallel_for_each(tasks, [&](std::size_t task) {
        // Range starts are multiples of 8, so every range but the last is whole blocks, and the
        // last runs to conv_dim to take the tail. Ranges cover disjoint channels and so disjoint
        // state rows, which means tasks never write the same values.
        const std::size_t c0 = conv_dim / 8 * task / tasks * 8;
        const std::size_t c1 = task + 1 == tasks ? conv_dim : conv_dim / 8 * (task + 1) / tasks * 8;
        conv_channels(mixed.data(), conv_state.data(), conv_weight.data(), y.data(), c0, c1, kernel_dim);
    });
}

void la_silu_standard(std::span<float> x) {
    require_avx2_fma();
    const std::size_t n = x.size();
    const std::size_t tasks = parallel_ranges(n);
    pool::parallel_for_each(tasks, [&](std::size_t task) {
        const __m256 one = _mm256_set1_ps(1.0f);
        // Used as a mask, -0.0 makes the xor flip only the sign bit, giving −v for the
        // exponential.
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const std::size_t i0 = n / 8 * task / tasks * 8;
        const std::size_t i1 = task + 1 == tasks ? n : n / 8 * (task + 1) / tasks * 8;
        std::size_t i = i0;
        for (; i + 8 <= i1; i += 8) {
            const __m256 v = _mm256_loadu_ps(x.data() + i);
            _mm256_storeu_ps(x.data() + i, _mm256_div_ps(v, _mm256_add_ps(one, simd::expf8(_mm256_xor_ps(v, sign)))));
        }
        for (; i < i1; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
    });
}

void la_qkv_normalize(std::span<const float> y, std::span<float> q, std::span<float> k, std::span<float> v,
                      float scale, const LinearAttentionShape& shape) {
    require_avx2_fma();
    const LinearAttentionSizes n = linear_attention_sizes(shape);
    check_len(y.size(), n.conv_dim, "convolution output");
    check_len(q.size(), n.qk, "q");
    check_len(k.size(), n.qk, "k");
    check_len(v.size(), n.vz, "v");
    const std::size_t dk = shape.dk;
    const std::size_t key_dim = shape.nk * dk;
    for (std::size_t i = 0; i < shape.nk; ++i) {
        const float* yq = y.data() + i * dk;
        const float* yk = y.data() + key_dim + i * dk;
        const float inv_q = inverse_norm(yq, dk);
        const float inv_k = inverse_norm(yk, dk);
        // Each key head's normalized q and k are written once for every value head that shares it.
        for (std::size_t r = 0; r < shape.hr; ++r) {
            float* qh = q.data() + (i * shape.hr + r) * dk;
            float* kh = k.data() + (i * shape.hr + r) * dk;
            for (std::size_t j = 0; j < dk; ++j) {
                // The scale is applied after normalization: (y × inv) × scale.
                qh[j] = (yq[j] * inv_q) * scale;
                kh[j] = yk[j] * inv_k;
            }
        }
    }
    // v is copied unnormalized from the last vz values of the convolution output.
    std::copy_n(y.data() + 2 * key_dim, n.vz, v.data());
}

void la_gates(std::span<const float> ba, std::span<const float> a_log, std::span<const float> dt_bias,
              std::span<float> g, std::span<float> beta, const LinearAttentionShape& shape) {
    require_avx2_fma();
    const LinearAttentionSizes n = linear_attention_sizes(shape);
    check_len(ba.size(), n.ba, "ba");
    check_len(a_log.size(), shape.nv, "a_log");
    check_len(dt_bias.size(), shape.nv, "dt_bias");
    check_len(g.size(), shape.nv, "g");
    check_len(beta.size(), shape.nv, "beta");
    const std::size_t hr = shape.hr;
    for (std::size_t i = 0; i < shape.nk; ++i) {
        for (std::size_t r = 0; r < hr; ++r) {
            const std::size_t h = i * hr + r;
            // ba is grouped per key head: hr b values, then hr a values.
            const float b = ba[i * 2 * hr + r];
            const float a = ba[i * 2 * hr + hr + r];
            beta[h] = 1.0f / (1.0f + std::exp(-b));
            const float x = a + dt_bias[h];
            // Above 20, softplus is taken as x itself, which keeps exp(x) from overflowing for
            // large x.
            const float softplus = x > 20.0f ? x : std::log(std::exp(x) + 1.0f);
            // exp(a_log) is positive and the softplus is never negative, so g is at most 0 and the
            // decay exp(g) used later is at most 1.
            g[h] = -std::exp(a_log[h]) * softplus;
        }
    }
}

void la_recurrent_update_avx2(std::span<float> state, std::span<const float> q, std::span<const float> k,
                              std::span<const float> v, std::span<const float> g, std::span<const float> beta,
                              std::span<float> out, std::size_t nv, std::size_t dk, std::size_t dv) {
    const std::size_t qk = size_mul(nv, dk);
    const std::size_t vz = size_mul(nv, dv);
    check_len(state.size(), size_mul(qk, dv), "recurrent state");
    check_len(q.size(), qk, "q");
    check_len(k.size(), qk, "k");
    check_len(v.size(), vz, "v");
    check_len(g.size(), nv, "g");
    check_len(beta.size(), nv, "beta");
    check_len(out.size(), vz, "out");
    require_avx2_fma();
    // Tasks are runs of consecutive heads (about four per thread), so that each head's update can prefetch the
    // state of the head after it.
    const bool wide = avx512::in_use();
    // About four runs per thread, never more runs than heads, and at least one run, so nv = 0
    // gives a single empty task. Example: nv 32 on 4 threads gives 16 runs of two heads.
    const std::size_t runs = std::clamp<std::size_t>(4 * pool::num_threads(), 1, std::max<std::size_t>(nv, 1));
    pool::parallel_for_each(runs, [&](std::size_t run) {
        const std::size_t h0 = nv * run / runs;
        const std::size_t h1 = nv * (run + 1) / runs;
        for (std::size_t h = h0; h < h1; ++h) {
            float* s = state.data() + h * dk * dv;
            const float d = std::exp(g[h]);
            if (wide) {
                // The next head's state is passed for prefetch only when that head is in the same
                // run; the last head of a run passes null.
                avx512::delta_rule_head(s, q.data() + h * dk, k.data() + h * dk, v.data() + h * dv, d, beta[h],
                                        out.data() + h * dv, dk, dv, h + 1 < h1 ? s + dk * dv : nullptr);
                continue;
            }
            // Without AVX-512, a head's dv columns go in passes of at most kRecurCols. For
            // example, dv 384 gives passes over [0, 256) and [256, 384).
            for (std::size_t c0 = 0; c0 < dv; c0 += kRecurCols)
                recurrent_columns(s, q.data() + h * dk, k.data() + h * dk, v.data() + h * dv, d, beta[h],
                                  out.data() + h * dv, dk, dv, c0, std::min(dv, c0 + kRecurCols));
        }
    });
}

void linear_attention_conv_host(const float* qkvz, const float* ba, float* conv_state, const float* conv_weight,
                                const float* a_log, const float* dt_bias, float scale, float* q_out, float* k_out,
                                float* v_out, float* z_out, float* g_out, float* beta_out,
                                const LinearAttentionShape& shape) {
    require_avx2_fma();
    const LinearAttentionSizes n = linear_attention_sizes(shape);
    // Every host pointer is checked for its full extent before any is read or written. conv_weight
    // has the state's length, conv_dim × kernel_dim.
    check_host("qkvz_ptr", qkvz, n.qkvz);
    check_host("ba_ptr", ba, n.ba);
    check_host("conv_state_ptr", conv_state, n.conv_state);
    check_host("conv_weight_ptr", conv_weight, n.conv_state);
    check_host("a_log_ptr", a_log, shape.nv);
    check_host("dt_bias_ptr", dt_bias, shape.nv);
    check_host("q_out_ptr", q_out, n.qk);
    check_host("k_out_ptr", k_out, n.qk);
    check_host("v_out_ptr", v_out, n.vz);
    check_host("z_out_ptr", z_out, n.vz);
    check_host("g_out_ptr", g_out, shape.nv);
    check_host("beta_out_ptr", beta_out, shape.nv);

    // Unlike the graph step, this path allocates its two conv_dim work arrays on every call.
    std::vector<float> mixed(n.conv_dim);
    std::vector<float> y(n.conv_dim);
    // z goes straight into z_out. The rest keeps the order each stage needs: uninterleave,
    // convolve (updating the host convolution state), SiLU, normalize, then the gates from ba.
    la_uninterleave({qkvz, n.qkvz}, mixed, {z_out, n.vz}, shape);
    la_conv_update(mixed, {conv_state, n.conv_state}, {conv_weight, n.conv_state}, y, n.conv_dim, shape.kernel_dim);
    la_silu_standard(y);
    la_qkv_normalize(y, {q_out, n.qk}, {k_out, n.qk}, {v_out, n.vz}, scale, shape);
    la_gates({ba, n.ba}, {a_log, shape.nv}, {dt_bias, shape.nv}, {g_out, shape.nv}, {beta_out, shape.nv}, shape);
}

void linear_attention_recurrent_host(float* state, const float* q, const float* k, const float* v, const float* g,
                                     const float* beta, float* out, std::size_t nv, std::size_t dk, std::size_t dv) {
    require_avx2_fma();
    const std::size_t qk = size_mul(nv, dk);
    const std::size_t vz = size_mul(nv, dv);
    const std::size_t cells = size_mul(qk, dv);
    check_host("state_ptr", state, cells);
    check_host("q_ptr", q, qk);
    check_host("k_ptr", k, qk);
    check_host("v_ptr", v, vz);
    check_host("g_ptr", g, nv);
    check_host("beta_ptr", beta, nv);
    check_host("output_ptr", out, vz);
    // The checked extents become spans of exactly those lengths, which satisfy the routine's own
    // length checks.
    la_recurrent_update_avx2({state, cells}, {q, qk}, {k, qk}, {v, vz}, {g, nv}, {beta, nv}, {out, vz}, nv, dk, dv);
}

}  // namespace orvane::decode
