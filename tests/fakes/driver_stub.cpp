// A stand-in for one of the NVIDIA driver's libraries: a shared object with
// nothing in it but a mark, which tests copy in under the driver's names so
// that the dynamic loader has something real to open.
extern "C" __attribute__((visibility("default"))) int tovlane_driver_stub() { return 1; }
