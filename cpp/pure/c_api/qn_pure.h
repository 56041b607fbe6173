/* The C interface of the pure core: the language wave encoder, the hyperbolic
 * gradient tape and its topos behind opaque handles, caller-owned float
 * buffers, integer status results and a per-thread last-error message.
 *
 * Handles come from the _new functions and are released only by their _free
 * functions (NULL is a no-op there). A handle must not be used from two threads
 * at once; the last error is kept per thread and changes only when a call on
 * that thread fails or qn_pure_clear_last_error is called. */
#ifndef QN_PURE_H
#define QN_PURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QN_PURE_API __attribute__((visibility("default")))
#else
#define QN_PURE_API
#endif

typedef struct qn_pure_encoder qn_pure_encoder;
typedef struct qn_pure_hypergrad qn_pure_hypergrad;
typedef struct qn_pure_topos qn_pure_topos;

/* The calling thread's message, or NULL; valid until the next failure or clear on this thread. */
QN_PURE_API const char* qn_pure_last_error(void);
QN_PURE_API void qn_pure_clear_last_error(void);

QN_PURE_API qn_pure_encoder* qn_pure_encoder_new(float curvature, float temperature);
QN_PURE_API void qn_pure_encoder_free(qn_pure_encoder* encoder);
/* 2 floats per character; with out NULL the number of floats the text needs. 0 on failure. */
QN_PURE_API size_t qn_pure_encoder_encode_z_space(const qn_pure_encoder* encoder, const char* text, float* out,
                                                  size_t out_len);

QN_PURE_API qn_pure_hypergrad* qn_pure_hypergrad_new(size_t rows, size_t cols, float curvature, float learning_rate);
/* The tape holds a copy of the topos; the host keeps and frees its own handle. */
QN_PURE_API qn_pure_hypergrad* qn_pure_hypergrad_with_topos(size_t rows, size_t cols, float curvature,
                                                            float learning_rate, const qn_pure_topos* topos);
QN_PURE_API void qn_pure_hypergrad_free(qn_pure_hypergrad* tape);
/* 0 on success, -1 on failure. */
QN_PURE_API int32_t qn_pure_hypergrad_shape(const qn_pure_hypergrad* tape, size_t* rows, size_t* cols);
/* rows x cols values copied into out (or only the count when out is NULL); 0 on failure. */
QN_PURE_API size_t qn_pure_hypergrad_gradient(const qn_pure_hypergrad* tape, float* out, size_t out_len);
QN_PURE_API int32_t qn_pure_hypergrad_accumulate_pair(qn_pure_hypergrad* tape, const float* prediction,
                                                      size_t prediction_len, const float* target,
                                                      size_t target_len);
/* The weights are updated in place on success and untouched on failure. */
QN_PURE_API int32_t qn_pure_hypergrad_apply(qn_pure_hypergrad* tape, float* weights, size_t weights_len);
QN_PURE_API int32_t qn_pure_hypergrad_absorb_text(qn_pure_hypergrad* tape, const qn_pure_encoder* encoder,
                                                  const char* text);

QN_PURE_API qn_pure_topos* qn_pure_topos_new(float curvature, float tolerance, float saturation, size_t max_depth,
                                             size_t max_volume);
QN_PURE_API void qn_pure_topos_free(qn_pure_topos* topos);

#ifdef __cplusplus
}
#endif

#endif /* QN_PURE_H */
