// Orders put into a shop's tables by the instance tests, and how often the mail catcher
// saw each reported: every order is of goods 21, supplier 21's own, so that it makes one
// owner mail and one supplier mail, and carries a mark in its buy parameters that both
// mails show.
#pragma once

#include <cstdint>
#include <string>

#include "support/smtp_server.hpp"

namespace lease_test {

inline const std::string kOwner = "<owner@example.com>";
inline const std::string kSupplier = "<s21@example.com>";

// The goods and the supplier account the orders need.
inline const std::string kGoodsRows = "insert into goods (id, type_id, is_docking_site, name) values (21, 21, 2, 'A')";
inline const std::string kSupplierRows =
    "insert into supplier_account (id, name, account, notify_email) values (21, 'A', 'a', 's21@example.com')";

inline std::string Mark(int64_t id) { return "ord" + std::to_string(id) + "x"; }

// The statement that puts order `id` in.
inline std::string OrderRow(int64_t id) {
  return "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
         "values (" +
         std::to_string(id) + ", 21, 1, 1.00, 1, '[{\"name\":\"ref\",\"value\":\"" + Mark(id) + "\"}]', 2)";
}

// Mails to `rcpt` at the catcher that report order `id`.
inline int Reports(const testing_support::SmtpServer& smtp, int64_t id, const std::string& rcpt) {
  int n = 0;
  for (const auto& mail : smtp.Mails())
    if (mail.rcpt_to == rcpt && mail.Body().find(Mark(id)) != std::string::npos) ++n;
  return n;
}

// Whether every order of `ids` reached the owner and the supplier.
template <class Ids>
bool AllReported(const testing_support::SmtpServer& smtp, const Ids& ids) {
  for (int64_t id : ids)
    if (Reports(smtp, id, kOwner) == 0 || Reports(smtp, id, kSupplier) == 0) return false;
  return true;
}

}  // namespace lease_test
