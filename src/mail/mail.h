// The mail server: Postfix, Dovecot and OpenDKIM configured whole from State.Mail
// (mail/apply.h), its setup job (mail/setup.h) and the mail.* actions.
#pragma once

namespace zv {

void registerMail();

}  // namespace zv
