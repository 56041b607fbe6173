// OpenBLAS's C interface under either build the project links: Debian's
// (cblas_sgemm, openblas_set_num_threads) or PyPI's scipy-openblas32, whose
// every symbol carries the prefix scipy_ (so that it never clashes with
// another copy of OpenBLAS in the process, such as numpy's). Call the
// library through QN_BLAS(name) with the unprefixed name.
#pragma once

#include <cblas.h>

#ifdef QN_BLAS_PREFIX_SCIPY
#define QN_BLAS(name) scipy_##name
#else
#define QN_BLAS(name) name
#endif
