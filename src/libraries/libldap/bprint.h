// Hexadecimal dumps of BER elements and raw buffers to the trace, with password values
// (values of password attributes and bind credentials) masked in a private copy. Nothing is
// written unless the trace level has the BER mask.
#ifndef KORV_BPRINT_H
#define KORV_BPRINT_H

#include "ldap_int.h"

struct Seqorset;

void lber_bprint(const char *data, uint32_t len);
void fber_bprint(const char *data, uint32_t len);
// direction 1: the octets still to decode (ber_ptr to ber_end); otherwise the octets
// encoded so far (ber_buf to ber_ptr).
void ber_dump(BerElement *ber, int direction);
void fber_dump(BerElement *ber, int direction);
void ber_dump_with_fd(BerElement *ber, int direction, int sd);
void fber_dump_with_fd(BerElement *ber, int direction, int sd);
void ber_sos_dump(struct Seqorset *sos);
// 1 when the attribute description of len octets (options after ';' ignored) names a password
// attribute (userPassword, authPassword, by name or OID), whose values no trace shows.
int ber_is_password_type(const char *name, size_t len);

#endif
