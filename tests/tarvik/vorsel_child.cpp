// vorsel-answer: asks Vorsel once, in a process of its own, and prints its
// answer and which driver libraries the process still holds afterwards.
#include <windows.h>

#include <stdio.h>

#include "vorsel.h"

int main() {
    int answer = Cuda_SupportEncode();
    printf("answer=%d encoder_held=%d cuda_held=%d\n", answer, GetModuleHandleA("nvEncodeAPI.dll") != nullptr,
           GetModuleHandleA("nvcuda.dll") != nullptr);
    return 0;
}
