// OpenLDAP's URL parser behind a name of its own: parses and releases, gives its result code.
#ifndef KORV_URL_PEER_H
#define KORV_URL_PEER_H

int peer_url_parse_free(const char *url);

#endif
