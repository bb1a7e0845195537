// The card records that the registry scan produces and the dialog shows.
#ifndef TARVIK_GRAPHICSCARD_H
#define TARVIK_GRAPHICSCARD_H

#include <stddef.h>
#include <stdint.h>

class CTarvikDlg;

struct GraphicsCardInfo {
    int32_t memoryMB;       // adapter memory in MiB
    char name[260];         // driver description, ANSI, NUL-terminated
    char version[260];      // driver version, ANSI, NUL-terminated
    int32_t index;          // position in the list, equal to the combo box item
    GraphicsCardInfo *next; // null in the last record
};

// The most services the scan looks at: far more than any computer has (a
// few hundred to a few thousand), so that a display service that sorts late
// is still read, and still a bound on a registry that never ends.
const uint32_t kMaxGraphicsServices = 65536;

// Appends a zero-filled record at the tail of the dialog's card list. 1 on
// success; 0 when the record cannot be allocated (the list is unchanged).
int AddGraphicsCard(int32_t memoryMB, const char *name, const char *version, CTarvikDlg *pDlg);

// Where the records come from: the C heap, zero-filled. Kept apart so that a
// test can make an allocation fail.
void *AllocGraphicsCardRecord(size_t size);

#endif
