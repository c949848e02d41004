// Built into the desktop programs of a sanitizer build only. Mesa unloads its
// GL driver when the display closes, before LeakSanitizer examines the heap at
// exit, so the driver's own leaks came without a module name a suppression
// could match (lsan-suppressions.txt names the driver). Every other library
// closes as usual, through the sanitizer's own dlclose.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" int dlclose(void* handle)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        static constexpr char kDriver[] = "_dri.so";
        const size_t length = std::strlen(map->l_name);
        if (length >= sizeof kDriver - 1 && std::strcmp(map->l_name + length - (sizeof kDriver - 1), kDriver) == 0)
            return 0;
    }
    using Close = int (*)(void*);
    static const auto next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    return next ? next(handle) : -1;
}
