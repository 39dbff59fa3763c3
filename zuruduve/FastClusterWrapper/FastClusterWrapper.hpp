#pragma once
// Centroid-linkage agglomerative clustering of points in Euclidean space.
#include <cstdint>

// Writes the n-1 merges of `points` (n rows of d doubles) to `out` as rows of
// (smaller id, larger id, centroid distance, member count); merged clusters
// get ids n, n+1, ... in merge order. Returns 0 on success (and for n < 2,
// writing nothing), 1 for a null pointer or d = 0, 2 for n or d of 2^31 or
// more, 3 when `outCapacity` < 4n-4, 4 when memory ran out, 5 for a NaN
// distance or another standard exception, 255 for anything else. `out` is
// written only on success.
extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t d, double* out,
                                                        uint64_t outCapacity) noexcept;
