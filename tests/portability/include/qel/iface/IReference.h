// IReference as another platform may declare it: a root that is no longer
// pure, and that offers an operation of its own before its destructor.
#ifndef PORTABILITY_QEL_IFACE_IREFERENCE_H
#define PORTABILITY_QEL_IFACE_IREFERENCE_H

namespace qel::iface {

struct IReference {
  // A name for diagnostics; modules never call it.
  virtual const char* referenceKind() const { return "reference"; }
  virtual ~IReference() = default;
};

}  // namespace qel::iface

#endif  // PORTABILITY_QEL_IFACE_IREFERENCE_H
