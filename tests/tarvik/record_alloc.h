// The test's own AllocGraphicsCardRecord, linked in place of the program's:
// it counts the records asked for, can refuse one, and can hand out memory
// full of garbage to show that the caller zero-fills it.
#ifndef TARVIK_TESTS_RECORD_ALLOC_H
#define TARVIK_TESTS_RECORD_ALLOC_H

namespace recordalloc {

// Allocations since the last FailNth or Garbage began.
int calls();

// While alive: the n-th allocation (1 = the next one) fails.
class FailNth {
public:
    explicit FailNth(int n);
    ~FailNth();
};

// While alive: allocations are filled with 0xCD instead of zeros.
class Garbage {
public:
    Garbage();
    ~Garbage();
};

}  // namespace recordalloc

#endif
