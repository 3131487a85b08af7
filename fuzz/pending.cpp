// Weak, empty stand-ins for the exports, so that the harnesses link while a
// part of the library is still being written. Each is replaced by the
// library's own definition as soon as one is linked in; fuzz/build.sh warns
// about every stand-in still in use.
#include "gaptimes.h"

// A weak definition gives way to an ordinary one of the same name at link time instead of clashing
// with it as a duplicate symbol. It also satisfies references by itself, so a linker does not
// extract a member from a static archive merely to replace it.
#define PENDING __attribute__((weak))

extern "C" {
PENDING void sort_dd(double *, double *, int) {}
PENDING void sort_ddd(double *, double *, double *, int) {}
// The empty body dereferences nothing, so null pointers and negative counts have no effect here,
// and the arrays keep the order they came in.
PENDING void JntSortKMW(double *, double *, int *, double *, const int *) {}
PENDING void JntDistKMW(const double *, const double *, const int *, const int *,
                        const double *, const double *, double *) {}
// Output buffers keep whatever the caller put in them. Two calls on equal data therefore agree, so
// a match in tsan.cpp tells nothing about an entry point still served from here.
PENDING void JntMarginalKMW(const double *, const int *, const int *, double *, double *,
                            int *) {}
PENDING void JntMatrixKMW(const double *, const double *, const int *, const int *,
                          const double *, const double *, const int *, const int *, double *) {}
// The third array is double * here, where JntSortKMW takes int *.
PENDING void JntSortKMPW(double *, double *, double *, double *, const int *) {}
PENDING void JntDistKMPW(const double *, const double *, const double *, const int *,
                         const double *, const double *, double *) {}
PENDING void JntMarginalKMPW(const double *, const double *, const int *, double *, double *,
                             int *) {}
PENDING void JntMatrixKMPW(const double *, const double *, const double *, const int *,
                           const double *, const double *, const int *, const int *, double *) {}
PENDING void JntSortCKM(double *, int *, double *, int *, const int *) {}
PENDING void JntDistCKM(const double *, const int *, const double *, const int *, const int *,
                        const double *, const double *, double *) {}
PENDING void JntMarginalCKM(const double *, const int *, const double *, const int *,
                            const int *, double *, double *, int *) {}
PENDING void JntMatrixCKM(const double *, const int *, const double *, const int *, const int *,
                          const double *, const double *, const int *, const int *, double *) {}
PENDING void JntSortIPCW1(double *, int *, double *, int *, double *, const int *) {}
PENDING void JntDistIPCW1(const double *, const int *, const double *, const int *,
                          const double *, const int *, const double *, const double *,
                          double *) {}
// The last pointer is const, unlike the writable trailing int * of the KMW, KMPW and CKM
// marginals.
PENDING void JntMarginalIPCW1(const double *, const int *, const double *, const int *,
                              const double *, const int *, const double *, double *,
                              const int *) {}
PENDING void JntMatrixIPCW1(const double *, const int *, const double *, const int *,
                            const double *, const int *, const double *, const double *,
                            const int *, const int *, double *) {}
// Unlike JntSortIPCW1, this takes no writable int arrays, only double ones.
PENDING void JntSortIPCW2(double *, double *, double *, const int *) {}
PENDING void JntDistIPCW2(const double *, const double *, const double *, const double *,
                          const double *, const int *, const double *, const double *,
                          double *) {}
PENDING void JntMarginalIPCW2(const double *, const double *, const double *, const double *,
                              const double *, const int *, const double *, double *,
                              const int *) {}
PENDING void JntMatrixIPCW2(const double *, const double *, const double *, const double *,
                            const double *, const int *, const double *, const double *,
                            const int *, const int *, double *) {}
}
