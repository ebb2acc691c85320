#include "module/cuda_backend.hpp"

#include <dlfcn.h>

#include <filesystem>

namespace quix::wrap {

namespace {

namespace fs = std::filesystem;

// Directory of the loaded file that contains this code, or an empty path
// when the loader cannot tell (or reports a relative name, which would be
// resolved against whatever the working directory is now).
fs::path _current_module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&_cuda_backend), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return {};
    const fs::path file(info.dli_fname);
    if (!file.is_absolute()) return {};
    return file.parent_path();
}

void* _open_cuda_backend(const fs::path& path) { return dlopen(path.c_str(), RTLD_LAZY); }

void* _cuda_symbol(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace

const CudaBackend* _cuda_backend() {
    static CudaBackend backend{};
    if (backend.tried) return &backend;
    backend.tried = true;

    const fs::path dir = _current_module_dir();
    if (dir.empty()) return &backend;  // never fall back to the working directory

    static const char* const candidates[] = {"_quix_cuda_backend.so"};
    for (const char* name : candidates) {
        const fs::path path = dir / name;
        if (!fs::exists(path)) continue;
        void* handle = _open_cuda_backend(path);
        if (handle == nullptr) continue;
        void* circular = _cuda_symbol(handle, "quix_coil_circular_field_cuda");
        void* biot = _cuda_symbol(handle, "quix_coil_biot_savart_cuda");
        if (circular == nullptr || biot == nullptr) continue;  // stays loaded, unused
        backend.handle = handle;
        backend.circular = reinterpret_cast<CoilCircularFn>(circular);
        backend.biot_savart = reinterpret_cast<CoilBiotSavartFn>(biot);
        break;
    }
    return &backend;
}

bool _cuda_backend_available() {
    const CudaBackend* b = _cuda_backend();
    return b->circular != nullptr && b->biot_savart != nullptr;
}

}  // namespace quix::wrap
