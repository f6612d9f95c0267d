// QEL_PLATFORM_API marks a declaration of the host-side API that a platform
// library exports. The libraries are built with hidden visibility and a
// version script (platform/exports.map): what this macro does not mark, and
// what platform/src/common/sdk_exports.h does not name for the interfaces,
// stays inside its library.
#ifndef QEL_PLATFORM_API_H
#define QEL_PLATFORM_API_H

#define QEL_PLATFORM_API __attribute__((visibility("default")))

#endif  // QEL_PLATFORM_API_H
