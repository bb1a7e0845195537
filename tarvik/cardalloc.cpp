/*
 * Hands out zero-filled heap memory, or null when calloc fails.
 */
#include "graphicscard.h"

#include <stdlib.h>

void *AllocGraphicsCardRecord(size_t size) { return calloc(1, size); }
