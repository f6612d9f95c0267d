// IReference: the root of the platform's reference-counted interfaces.
//
// Objects that cross a platform interface are owned through std::shared_ptr;
// IReference only gives them a common virtual destructor so that the last
// shared reference can delete them through any interface they implement.
#ifndef QEL_IFACE_IREFERENCE_H
#define QEL_IFACE_IREFERENCE_H

namespace qel::iface {

struct IReference {
  // Fixed by the platform: the only member, pure and with an empty body.
  // Pure, so that IReference itself cannot be instantiated; the body is empty
  // and runs at the end of every derived destructor.
  virtual ~IReference() = 0;
};

inline IReference::~IReference() = default;

}  // namespace qel::iface

#endif  // QEL_IFACE_IREFERENCE_H
