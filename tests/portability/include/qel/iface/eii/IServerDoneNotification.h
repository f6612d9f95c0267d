// IServerDoneNotification, with a progress report that the server may send
// before it reports done.
#ifndef PORTABILITY_QEL_IFACE_EII_ISERVERDONENOTIFICATION_H
#define PORTABILITY_QEL_IFACE_EII_ISERVERDONENOTIFICATION_H

namespace qel::iface::eii {

struct IServerDoneNotification {
  virtual void serverProgress(int /*percent*/) {}
  virtual void serverDone() = 0;
  virtual ~IServerDoneNotification() = default;
};

}  // namespace qel::iface::eii

#endif  // PORTABILITY_QEL_IFACE_EII_ISERVERDONENOTIFICATION_H
