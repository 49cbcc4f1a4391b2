// Scales a BGRA picture to another size with a tent filter whose support widens with the
// reduction, so shrinking a screen averages its pixels instead of skipping rows of text.
#pragma once

#include "BgraImage.h"

// A copy of src at width x height (both at least 1); a same-size request copies.
BgraImage scaleBgra(const BgraImage& src, int width, int height);
