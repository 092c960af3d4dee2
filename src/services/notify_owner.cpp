// The site owner's notification: the single-order body when the pass found exactly one
// order, otherwise list bodies of the orders the owner's mode shows.
#include <string>
#include <utility>
#include <vector>

#include "mails/mails.hpp"
#include "services/notifier.hpp"

namespace services {
namespace {

constexpr const char* kOwnerSubject = "站长订单通知";

std::vector<int64_t> IdsOf(const std::vector<models::Order>& orders) {
  std::vector<int64_t> ids;
  ids.reserve(orders.size());
  for (const auto& order : orders) ids.push_back(order.id);
  return ids;
}

class Owner final : public Notifier {
 public:
  Owner(int64_t mode, std::string address, Design design)
      : mode_(mode), address_(std::move(address)), design_(std::move(design)) {}

  std::vector<journal::NewMail> Mails(const std::vector<models::Order>& orders,
                                      const models::Records& records) const override {
    std::vector<journal::NewMail> mails;
    // No address, nothing to send.
    if (address_.empty() || orders.empty()) return mails;
    auto add = [&](std::string body, std::vector<int64_t> ids) {
      if (body.empty()) return;  // nothing in it concerns the owner
      mails.push_back({journal::MailKind::kOwner, address_, kOwnerSubject, std::move(body), std::move(ids)});
    };
    if (orders.size() == 1) {
      add(GenerateBody(mode_, orders.front(), records), {orders.front().id});
      if (!mails.empty()) Redesign(mails.back(), orders, records);
      return mails;
    }
    // The fixed text of an unknown mode lists no order: one mail covers them all.
    if (!IsKnownMode(mode_)) {
      add(GenerateBodyList(orders, mode_, records), IdsOf(orders));
      return mails;
    }
    // Mode 1 leaves suppliers' own goods out of the owner's list; they are dropped
    // before the split, so that every mail is full but the last.
    std::vector<models::Order> shown;
    if (mode_ == 1) {
      for (const auto& order : orders) {
        if (!IsSupplierOwn(records.GoodsOf(order.goods_id))) shown.push_back(order);
      }
    }
    const std::vector<models::Order>& listed = mode_ == 1 ? shown : orders;
    for (const auto& run : SplitForMails(listed)) {
      add(GenerateBodyList(run, mode_, records), IdsOf(run));
      if (!mails.empty() && mails.back().order_ids == IdsOf(run)) Redesign(mails.back(), run, records);
    }
    return mails;
  }

 private:
  // The switches of the mail block, over a classic mail of these orders.
  void Redesign(journal::NewMail& mail, const std::vector<models::Order>& orders,
                const models::Records& records) const {
    if (!IsKnownMode(mode_)) return;  // the fixed text names no order
    const std::string subject = mails::OwnerSubject(design_.mail.shop_name, orders);
    if (design_.mail.telling_subjects) mail.subject = subject;
    if (mails::LayoutOf(design_.mail) == mails::Layout::kTable) {
      mail.body = mails::RenderTable(orders, records,
                                     {.title = subject, .found_at = design_.found_at, .columns = {}, .mode = mode_});
    }
  }

  int64_t mode_;
  std::string address_;
  Design design_;
};

}  // namespace

std::unique_ptr<Notifier> OwnerNotifier(int64_t mode, std::string address, Design design) {
  return std::make_unique<Owner>(mode, std::move(address), std::move(design));
}

}  // namespace services
