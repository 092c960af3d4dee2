// The outbox drain: sends the journal's pending notification mails in the order they
// were recorded, at most 20 SMTP sessions at once, each attempt with the SMTP account in
// force when it starts; failed attempts are retried with backoff for 24 hours.
#pragma once

namespace services {

// Wakes the drain at once: a pass recorded mails, a mail was queued again, or the SMTP
// account changed. Safe from any thread; does nothing before the drain runs.
void WakeOutbox();

}  // namespace services
