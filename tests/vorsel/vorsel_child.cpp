// vorsel-answer: asks Vorsel once, in a process of its own, and prints its
// answer, which driver libraries the process still holds afterwards and,
// when the driver stayed, what is still open in it.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "cuda/softgpu.h"
#include "vorsel.h"

int main() {
    int answer = Cuda_SupportEncode();
#if defined(_WIN64)
    bool encoderHeld = GetModuleHandleA("nvEncodeAPI64.dll") != nullptr;
#else
    bool encoderHeld = GetModuleHandleA("nvEncodeAPI.dll") != nullptr;
#endif
    bool cudaHeld = GetModuleHandleA("nvcuda.dll") != nullptr;
    printf("answer=%d encoder_held=%d cuda_held=%d", answer, encoderHeld, cudaHeld);
    // Binding opens the driver library: only once it is known whether the
    // probe kept it. A driver it let go has nothing open.
    SoftgpuApi sg;
    SoftgpuAccounts a;
    memset(&a, 0, sizeof a);
    if (cudaHeld && softgpu_bind(&sg) && sg.accounts(&a, sizeof a) == 0)
        printf(" contexts=%d sessions=%d", a.contexts, a.encodeSessions);
    printf("\n");
    return 0;
}
