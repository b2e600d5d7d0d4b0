// libFuzzer entry: each input is run through fuzzing::runTexture.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::initialize("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::runTexture(data, size);
  return 0;
}
