/* A C host of the pure core: creates, uses and frees every handle kind through
 * libqn_pure.so, reads per-thread last errors from two threads and meets the
 * NULL, misalignment, length and overflow checks. Exits non-zero on the first
 * failed expectation, printing it. */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pure/c_api/qn_pure.h"

/* Counts failed expectations. A failure does not stop the run; main turns a non-zero count into
   exit status 1. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement, so it also works with a semicolon under
   an unbraced if. The stringised condition is printed as written in the source. */
#define EXPECT(cond)                                                   \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* Takes the line as a parameter because __LINE__ used in here would name this function and not the
   caller. The null test comes before strcmp, so a missing message counts as a failure and does not
   crash. */
static void expect_error(const char* expected, int line) {
  const char* got = qn_pure_last_error();
  if (!got || strcmp(got, expected) != 0) {
    fprintf(stderr, "line %d: last error \"%s\", expected \"%s\"\n", line, got ? got : "(null)", expected);
    ++failures;
  }
}
#define EXPECT_ERROR(text) expect_error(text, __LINE__)

/* Absolute tolerance, suited to values around one. A NaN on either side compares false and so
   fails the expectation. */
static int near(float a, float b) { return fabsf(a - b) <= 1e-6f; }

/* Must run first on the main thread: its opening check wants no message yet, and its last one
   shows that a whole run of successful calls recorded none. */
static void handles_and_tape(void) {
  EXPECT(qn_pure_last_error() == NULL);
  /* The last argument is the capacity in elements; 1 is just enough for the 1 x 1 tape built from
     it. */
  qn_pure_topos* topos = qn_pure_topos_new(-1.0f, 1e-6f, 1e6f, 8, 1);
  EXPECT(topos != NULL);
  qn_pure_hypergrad* tape = qn_pure_hypergrad_with_topos(1, 1, -1.0f, 0.1f, topos);
  EXPECT(tape != NULL);
  qn_pure_topos_free(topos); /* the tape holds its own copy */

  float prediction = 3.0f, target = 1.0f, weight = 0.5f;
  EXPECT(qn_pure_hypergrad_accumulate_pair(tape, &prediction, 1, &target, 1) == 0);
  float gradient = 0.0f;
  EXPECT(qn_pure_hypergrad_gradient(tape, &gradient, 1) == 1);
  /* The gradient of the pair is prediction minus target: 3 - 1 = 2. */
  EXPECT(gradient == 2.0f);
  EXPECT(qn_pure_hypergrad_apply(tape, &weight, 1) == 0);
  /* The expected step is 0.1 / 1.25 * 2 = 0.16, so the weight goes from 0.5 to tanh(0.34), about
     0.327. */
  EXPECT(near(weight, tanhf(0.5f - 0.1f / 1.25f * 2.0f)));
  /* A successful apply also resets the accumulated gradient, so a second apply would not count the
     same pair twice. */
  EXPECT(qn_pure_hypergrad_gradient(tape, &gradient, 1) == 1 && gradient == 0.0f);

  size_t rows = 0, cols = 0;
  EXPECT(qn_pure_hypergrad_shape(tape, &rows, &cols) == 0 && rows == 1 && cols == 1);
  qn_pure_hypergrad_free(tape);
  EXPECT(qn_pure_last_error() == NULL); /* success never touches it */
}

static void encoder_and_text(void) {
  qn_pure_encoder* enc = qn_pure_encoder_new(-1.0f, 1.0f);
  EXPECT(enc != NULL);
  /* A null buffer of length 0 asks for the size only: two values per character, so "ab" needs 4. */
  EXPECT(qn_pure_encoder_encode_z_space(enc, "ab", NULL, 0) == 4);
  float out[4] = {0};
  /* A buffer longer than needed is accepted, and the return value is the count for the text, 2,
     not the buffer length. */
  EXPECT(qn_pure_encoder_encode_z_space(enc, "a", out, 4) == 2);
  EXPECT(fabsf(out[0] - 0.6252f) < 1e-4f && out[1] == 0.0f);
  /* An invalid byte is U+FFFD (low ten bits 0x3FD): the same as any code point with those bits. */
  float bad[2], same[2];
  EXPECT(qn_pure_encoder_encode_z_space(enc, "\xff", bad, 2) == 2);
  EXPECT(qn_pure_encoder_encode_z_space(enc, "\xcf\xbd", same, 2) == 2); /* U+03FD */
  EXPECT(bad[0] == same[0] && bad[1] == same[1]);
  /* Three characters need 6 values, so a length of 5 is refused instead of giving a truncated
     result. */
  EXPECT(qn_pure_encoder_encode_z_space(enc, "abc", out, 5) == 0);
  EXPECT_ERROR("data length mismatch: expected 6, got 5");

  /* Four columns match the text absorbed next: two characters at two values each. */
  qn_pure_hypergrad* tape = qn_pure_hypergrad_new(1, 4, -1.0f, 0.1f);
  EXPECT(qn_pure_hypergrad_absorb_text(tape, enc, "ab") == 0);
  float g[4];
  EXPECT(qn_pure_hypergrad_gradient(tape, g, 4) == 4);
  EXPECT(g[0] != 0.0f);
  EXPECT(qn_pure_hypergrad_absorb_text(tape, enc, NULL) == -1);
  EXPECT_ERROR("text pointer must not be empty for this computation");
  EXPECT(qn_pure_hypergrad_absorb_text(tape, enc, "0123456789abcdefg") == -1); /* 17 >= max_depth 16 */
  /* The tape has curvature -1 and this encoder -2; absorbing text demands that both agree. */
  qn_pure_encoder* other = qn_pure_encoder_new(-2.0f, 1.0f);
  EXPECT(qn_pure_hypergrad_absorb_text(tape, other, "ab") == -1);
  EXPECT(qn_pure_last_error() != NULL && strstr(qn_pure_last_error(), "curvature") != NULL);
  qn_pure_encoder_free(other);
  qn_pure_hypergrad_free(tape);
  qn_pure_encoder_free(enc);
  qn_pure_clear_last_error();
  EXPECT(qn_pure_last_error() == NULL);
}

/* Provokes refusals one after another and reads the message straight after the failing call,
   because the next failure on this thread would replace it. */
static void checks(void) {
  EXPECT(qn_pure_encoder_new(0.0f, 1.0f) == NULL);
  EXPECT(qn_pure_last_error() != NULL && strstr(qn_pure_last_error(), "curvature") != NULL);
  EXPECT(qn_pure_topos_new(0.5f, 1e-6f, 1.0f, 8, 8) == NULL);
  EXPECT(strstr(qn_pure_last_error(), "curvature") != NULL);
  EXPECT(qn_pure_hypergrad_new(0, 3, -1.0f, 0.1f) == NULL);
  EXPECT_ERROR("invalid tensor dimensions (0 x 3)");

  size_t rows, cols;
  EXPECT(qn_pure_hypergrad_shape(NULL, &rows, &cols) == -1);
  EXPECT_ERROR("hypergrad handle must not be empty for this computation");

  qn_pure_hypergrad* tape = qn_pure_hypergrad_new(3, 4, -1.0f, 0.1f);
  /* Successful calls leave an old message in place, so it has to be cleared before the size query
     can be shown to record nothing. */
  qn_pure_clear_last_error();
  /* The size query returns rows times columns, 3 * 4 = 12. */
  EXPECT(qn_pure_hypergrad_gradient(tape, NULL, 0) == 12);
  EXPECT(qn_pure_last_error() == NULL);
  float buffer[13];
  EXPECT(qn_pure_hypergrad_gradient(tape, buffer, 11) == 0);
  EXPECT_ERROR("data length mismatch: expected 12, got 11");
  /* Shifting by one byte breaks float alignment. The 13th element keeps the shifted range of 12
     floats inside the array: 49 of 52 bytes. */
  EXPECT(qn_pure_hypergrad_gradient(tape, (float*)((char*)buffer + 1), 12) == 0);
  EXPECT_ERROR("out is misaligned");
  EXPECT(qn_pure_hypergrad_shape(tape, NULL, &cols) == -1);
  EXPECT_ERROR("rows pointer must not be empty for this computation");
  /* With an 8-byte size_t the rows pointer is misaligned here and cols is null. The null is the
     one reported, so it takes precedence over the alignment of rows. */
  EXPECT(qn_pure_hypergrad_shape(tape, (size_t*)((char*)&rows + 4), NULL) == -1);
  EXPECT_ERROR("cols pointer must not be empty for this computation");
  /* Two slots, so that a pointer moved 4 bytes in still has a full size_t of storage behind it. */
  size_t slots[2];
  EXPECT(qn_pure_hypergrad_shape(tape, (size_t*)((char*)slots + 4), &cols) == -1);
  EXPECT_ERROR("rows pointer is misaligned");
  EXPECT(qn_pure_hypergrad_shape(tape, &rows, (size_t*)((char*)slots + 4)) == -1);
  EXPECT_ERROR("cols pointer is misaligned");

  float values[12] = {0};
  EXPECT(qn_pure_hypergrad_accumulate_pair(tape, values, 11, values, 12) == -1);
  EXPECT_ERROR("data length mismatch: expected 12, got 11");
  EXPECT(qn_pure_hypergrad_accumulate_pair(tape, NULL, 12, values, 12) == -1);
  EXPECT_ERROR("prediction must not be empty for this computation");
  EXPECT(qn_pure_hypergrad_accumulate_pair(tape, values, 12, (const float*)((char*)values + 2), 12) == -1);
  EXPECT_ERROR("target is misaligned");
  float weights[12];
  for (int i = 0; i < 12; ++i) weights[i] = 1.0f;
  /* The bad value sits in the middle on purpose: an update done in place would already have
     changed weights[0] before meeting index 5. */
  weights[5] = INFINITY;
  EXPECT(qn_pure_hypergrad_apply(tape, weights, 12) == -1);
  EXPECT(strstr(qn_pure_last_error(), "hypergrad_weights") != NULL);
  EXPECT(weights[0] == 1.0f && isinf(weights[5])); /* untouched on failure */
  /* The array still holds the infinity, yet the length is what gets reported, so the length check
     comes before the values are examined. */
  EXPECT(qn_pure_hypergrad_apply(tape, weights, 13) == -1);
  EXPECT_ERROR("data length mismatch: expected 12, got 13");

  /* A misaligned handle is reported by every tape function and not released. */
  qn_pure_hypergrad* crooked = (qn_pure_hypergrad*)((char*)tape + 4);
  EXPECT(qn_pure_hypergrad_shape(crooked, &rows, &cols) == -1);
  EXPECT_ERROR("hypergrad handle is misaligned");
  qn_pure_clear_last_error();
  EXPECT(qn_pure_hypergrad_gradient(crooked, NULL, 0) == 0);
  EXPECT_ERROR("hypergrad handle is misaligned");
  qn_pure_clear_last_error();
  qn_pure_hypergrad_free(crooked);
  EXPECT_ERROR("hypergrad handle is misaligned");
  EXPECT(qn_pure_hypergrad_shape(tape, &rows, &cols) == 0 && rows == 3 && cols == 4); /* still alive */
  qn_pure_hypergrad_free(tape);

  qn_pure_encoder* enc = qn_pure_encoder_new(-1.0f, 1.0f);
  EXPECT(qn_pure_encoder_encode_z_space((const qn_pure_encoder*)((char*)enc + 2), "a", NULL, 0) == 0);
  EXPECT_ERROR("encoder handle is misaligned");
  EXPECT(qn_pure_encoder_encode_z_space(enc, NULL, NULL, 0) == 0);
  EXPECT_ERROR("text pointer must not be empty for this computation");
  qn_pure_encoder_free(enc);
  EXPECT(qn_pure_hypergrad_with_topos(1, 1, -1.0f, 0.1f, NULL) == NULL);
  EXPECT_ERROR("topos handle must not be empty for this computation");
  qn_pure_topos* small = qn_pure_topos_new(-1.0f, 1e-6f, 1.0f, 8, 3);
  EXPECT(qn_pure_hypergrad_with_topos(2, 2, -1.0f, 0.1f, small) == NULL);
  EXPECT_ERROR("tensor 'hypergradient_tape' volume 4 exceeds open-cartesian capacity 3");
  qn_pure_topos_free(small);

  /* An element count that overflows: rows x cols beyond size_t fits the default topos's saturated volume. */
  qn_pure_hypergrad* huge = qn_pure_hypergrad_new((size_t)1 << 40, (size_t)1 << 40, -1.0f, 0.1f);
  EXPECT(huge == NULL);
  EXPECT(qn_pure_last_error() != NULL);

  /* Freeing null has no result to test; getting past these calls is the check. */
  qn_pure_encoder_free(NULL);
  qn_pure_hypergrad_free(NULL);
  qn_pure_topos_free(NULL);
}

/* Reports through its return value and leaves the failures counter alone, so only the main thread
   touches that unsynchronised variable. */
static void* other_thread(void* arg) {
  (void)arg;
  int ok = qn_pure_last_error() == NULL; /* a fresh thread has no message */
  size_t rows, cols;
  /* The && chain stops at the first miss, so strcmp is reached only after a call that returned its
     failure value. */
  ok = ok && qn_pure_hypergrad_shape(NULL, &rows, &cols) == -1;
  ok = ok && strcmp(qn_pure_last_error(), "hypergrad handle must not be empty for this computation") == 0;
  return ok ? (void*)1 : NULL;
}

static void two_threads(void) {
  EXPECT(qn_pure_encoder_new(-1.0f, 0.0f) == NULL);
  const char* mine = qn_pure_last_error();
  EXPECT(mine != NULL && strstr(mine, "temperature") != NULL);
  pthread_t thread;
  void* result = NULL;
  EXPECT(pthread_create(&thread, NULL, other_thread, NULL) == 0);
  EXPECT(pthread_join(thread, &result) == 0);
  EXPECT(result == (void*)1);
  /* Read after the join, when the other thread's failure has certainly happened. The same pointer
     with the same text shows that it neither replaced nor moved this thread's message. */
  EXPECT(qn_pure_last_error() == mine && strstr(mine, "temperature") != NULL);
}

int main(void) {
  /* Goes first because it expects a thread without any recorded error; the functions after it
     cause failures. */
  handles_and_tape();
  encoder_and_text();
  checks();
  two_threads();
  if (failures) {
    fprintf(stderr, "%d failed, 0 passed\n", failures);
    return 1;
  }
  printf("c host: all checks passed\n");
  return 0;
}
