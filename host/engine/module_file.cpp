// Machine modules from shared library files, loaded with dlopen, and where the
// command looks for one.
#include <dlfcn.h>

#include <filesystem>

#include "engine/module_loader.h"

namespace {

constexpr const char* kModuleFileName = "octobass.so";

std::string DlError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// A module argument names a file. dlopen searches the library path for a name
// without a slash, so such a name is made to point into the current folder.
std::string FilePathForDlopen(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

void CloseLibrary(void* handle) { dlclose(handle); }

}  // namespace

MachineModule::MachineModule(const std::string& path) : path_(path) {
    dlerror();
    library_ = {dlopen(FilePathForDlopen(path).c_str(), RTLD_NOW | RTLD_LOCAL), CloseLibrary};
    if (library_ == nullptr) throw ModuleError("cannot load module " + path + ": " + DlError());
    auto lookUp = [&](const char* name) {
        dlerror();
        void* symbol = dlsym(library_.get(), name);
        if (symbol == nullptr) {
            throw ModuleError(path + " is not a machine module: no entry point " + name + ": " + DlError());
        }
        return symbol;
    };
    auto getInfo = reinterpret_cast<GetInfoFunction>(lookUp(kGetInfoSymbol));
    // A throw from here on closes the library as library_ is destroyed.
    Adopt(getInfo, reinterpret_cast<CreateMachineFunction>(lookUp(kCreateMachineSymbol)));
}

std::string DefaultModulePath() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = exe.parent_path() / ".." / "lib" / kModuleFileName;
        if (std::filesystem::exists(installed, error)) {
            return installed.lexically_normal().string();
        }
    }
    return OCTOBASS_DEFAULT_MODULE;
}
