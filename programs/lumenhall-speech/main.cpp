#include <cstdio>

// The program's modes arrive with their own changes; until then it says so.
int main() {
    std::fputs("lumenhall-speech: not available in this build yet\n", stderr);
    return 1;
}
