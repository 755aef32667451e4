// Machine modules from shared library files, loaded with dlopen, and where the
// command looks for one.
#include <dlfcn.h>

#include <filesystem>
#include <string_view>

#include "engine/module_loader.h"
#include "names/quoted_name.h"

namespace {

constexpr const char* kModuleFileName = "octobass.so";

// Why dlopen failed. The loader's text begins with the name it was given,
// which the message shows quoted instead; the rest is escaped, as it may
// name another file (a library the module needs).
std::string DlError(const std::string& opened) {
    const char* text = dlerror();
    if (text == nullptr) return "unknown error";
    std::string_view reason = text;
    if (reason.substr(0, opened.size() + 2) == opened + ": ") reason.remove_prefix(opened.size() + 2);
    return EscapedText(reason);
}

// A module argument names a file. dlopen searches the library path for a name
// without a slash, so such a name is made to point into the current folder.
std::string FilePathForDlopen(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

void CloseLibrary(void* handle) { dlclose(handle); }

}  // namespace

MachineModule::MachineModule(const std::string& path) : path_(path) {
    const std::string opened = FilePathForDlopen(path);
    dlerror();
    library_ = {dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL), CloseLibrary};
    if (library_ == nullptr)
        throw ModuleError("cannot load module " + QuotedName(path) + ": " + DlError(opened));
    auto lookUp = [&](const char* name) {
        void* symbol = dlsym(library_.get(), name);
        if (symbol == nullptr)
            throw ModuleError(QuotedName(path) + " is not a machine module: no entry point " + name);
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
