// The secure-socket toolkit's interface as the library and the toolkit both see it: the
// operations' signatures, the attribute identifiers, the enum values and the result codes.
// Only the library's toolkit loader and the toolkit's own sources include this header; the
// library reaches the toolkit through the function table it resolves at run time, never by
// linking it.
#ifndef KORV_VTQKIT_INT_H
#define KORV_VTQKIT_INT_H

#ifdef __cplusplus
extern "C" {
#endif

// Environments and secure sockets are opaque words. Every operation returns 0 or a code below.
typedef void *vtq_handle;

// One element of the peer certificate's information (attribute 700): three words.
struct VtqCertElem {
    int ce_id;         // VTQ_CERT_COMMON_NAME or VTQ_CERT_ALT_NAME
    char *ce_text;     // NUL-terminated, owned by the socket
    void *ce_reserved; // always null
};

// The I/O callbacks of attribute 800 (six words). read and write return a count (0 for end
// of stream) or -1 with errno set (EAGAIN: retry later); sockopts is called with
// VTQ_STATE_HANDSHAKE before the handshake and VTQ_STATE_DATA after it. user_data is the
// socket's stored attribute 200, or null when none was set.
typedef int (*vtq_io_fn)(int fd, void *buf, int count, void *user_data);
typedef int (*vtq_sockopt_fn)(int fd, int command, void *user_data);
struct VtqIoCallbacks {
    vtq_io_fn cb_read;
    vtq_io_fn cb_write;
    void *cb_empty1;
    vtq_sockopt_fn cb_sockopts;
    void *cb_empty2;
    void *cb_empty3;
};
static_assert(sizeof(VtqIoCallbacks) == 6 * sizeof(void *), "six words");

// Attribute 801: a trace sink for the toolkit's own diagnostics (unknown cipher names, why a
// certificate was refused). The line carries its own line end. Never given secrets.
typedef void (*vtq_trace_fn)(const char *line);

int vtq_environment_open(vtq_handle *env);
int vtq_environment_close(vtq_handle *env);
// Reads the key database (attribute 201 with the password 202, or the stash file 204) and
// builds the TLS context from the settings made so far.
int vtq_environment_init(vtq_handle env);
int vtq_secure_soc_open(vtq_handle env, vtq_handle *soc);
// The client handshake on the descriptor of attribute 300, through the callbacks of 800.
int vtq_secure_soc_init(vtq_handle soc);
int vtq_secure_soc_close(vtq_handle *soc);
// 0 with *n octets moved, VTQ_WOULD_BLOCK, or VTQ_IO_ERROR. A read of 0 octets with code 0 is
// the end of the stream. A read with a null buffer and length 1 gives in *n the number of
// decrypted octets waiting.
int vtq_secure_soc_read(vtq_handle soc, void *buf, int len, int *n);
int vtq_secure_soc_write(vtq_handle soc, const void *buf, int len, int *n);
// len 0 means a NUL-terminated text. get_buffer hands out the toolkit's own storage.
int vtq_attribute_set_buffer(vtq_handle h, int id, const char *data, int len);
int vtq_attribute_get_buffer(vtq_handle h, int id, char **data, int *len);
int vtq_attribute_set_numeric_value(vtq_handle h, int id, int value);
int vtq_attribute_get_numeric_value(vtq_handle h, int id, int *value);
int vtq_attribute_set_enum(vtq_handle h, int id, int value);
int vtq_attribute_get_enum(vtq_handle h, int id, int *value);
int vtq_attribute_set_callback(vtq_handle env, int id, void *record);
// The array stays the socket's until it is closed.
int vtq_attribute_get_cert_info(vtq_handle soc, int id, struct VtqCertElem **array, int *count);
const char *vtq_strerror(int code);
// *cert receives the DER of the labelled certificate (the environment's storage) and *len
// its length.
int vtq_get_cert_by_label(vtq_handle env, const char *label, unsigned char **cert, int *len);

// Function types of the table the library resolves.
typedef int (*vtq_env_open_fn)(vtq_handle *);
typedef int (*vtq_env_close_fn)(vtq_handle *);
typedef int (*vtq_env_init_fn)(vtq_handle);
typedef int (*vtq_soc_open_fn)(vtq_handle, vtq_handle *);
typedef int (*vtq_soc_init_fn)(vtq_handle);
typedef int (*vtq_soc_close_fn)(vtq_handle *);
typedef int (*vtq_soc_read_fn)(vtq_handle, void *, int, int *);
typedef int (*vtq_soc_write_fn)(vtq_handle, const void *, int, int *);
typedef int (*vtq_set_buffer_fn)(vtq_handle, int, const char *, int);
typedef int (*vtq_get_buffer_fn)(vtq_handle, int, char **, int *);
typedef int (*vtq_set_numeric_fn)(vtq_handle, int, int);
typedef int (*vtq_get_numeric_fn)(vtq_handle, int, int *);
typedef int (*vtq_set_enum_fn)(vtq_handle, int, int);
typedef int (*vtq_get_enum_fn)(vtq_handle, int, int *);
typedef int (*vtq_set_callback_fn)(vtq_handle, int, void *);
typedef int (*vtq_get_cert_info_fn)(vtq_handle, int, struct VtqCertElem **, int *);
typedef const char *(*vtq_strerror_fn)(int);
typedef int (*vtq_get_cert_by_label_fn)(vtq_handle, const char *, unsigned char **, int *);

#ifdef __cplusplus
}
#endif

// Buffer attributes.
#define VTQ_BUF_USER_DATA 200       // the per-socket I/O record, handed to the callbacks
#define VTQ_BUF_KEYDB 201           // key database (see VTQ_KEYDB_SYSTEM)
#define VTQ_BUF_KEYDB_PW 202        // its password
#define VTQ_BUF_CERT_LABEL 203      // friendlyName of the client identity
#define VTQ_BUF_STASH 204           // stash file holding the password
#define VTQ_BUF_SSLV3_CIPHERS 206   // two-character codes
#define VTQ_BUF_CIPHER_USED 207     // read: "CC NAME", code and standard name negotiated
#define VTQ_BUF_PROTOCOL_USED 208   // read: "TLSv1.2" and so on
#define VTQ_BUF_FAILURE 209         // read on a socket: why its last handshake failed
#define VTQ_BUF_PKCS11_LIB 213      // PKCS #11 library path
#define VTQ_BUF_PKCS11_LABEL 214    // token label
#define VTQ_BUF_PKCS11_PW 215       // token password
#define VTQ_BUF_TLS10_CIPHERS 218   // two-character codes
#define VTQ_BUF_TLS11_CODES 237     // two-character codes
#define VTQ_BUF_TLS11_NAMES 242     // standard names
#define VTQ_BUF_TLS12_CIPHERS 243   // standard names
#define VTQ_BUF_SIGALGS 245         // signature algorithms, "ECDSA+SHA256:RSA+SHA256" form
#define VTQ_BUF_PEER_NAME 250       // host name or address the certificate must name
#define VTQ_BUF_CERT_FILE 251       // PEM certificate of the identity used without a label
#define VTQ_BUF_KEY_FILE 252        // its PEM private key (unencrypted); default: CERT_FILE
#define VTQ_BUF_TLS_ENDPOINT 253    // read on a socket: tls-server-end-point binding (RFC 5929)
// The key database (201) is a PKCS #12 file, a PEM file of CA certificates (no password), a
// directory of CA certificates named by their hashes (as OpenSSL's c_rehash makes it), or this
// name for the system's trust store. It is refused when its group or others may write it.
#define VTQ_KEYDB_SYSTEM "@system"
#define VTQ_NUM_FD 300              // socket descriptor
#define VTQ_NUM_SESSION_TIMEOUT 302 // seconds
#define VTQ_NUM_CIPHER_BITS 303     // read: secret bits of the negotiated cipher (0 before)

// Enum attributes and their values.
#define VTQ_ENUM_SSLV2 403
#define VTQ_SSLV2_OFF 511
#define VTQ_ENUM_SSLV3 404
#define VTQ_SSLV3_ON 512
#define VTQ_SSLV3_OFF 513
#define VTQ_ENUM_TLS10 407
#define VTQ_TLS10_ON 518
#define VTQ_TLS10_OFF 519
#define VTQ_ENUM_FIPS 415
#define VTQ_FIPS_ON 544
#define VTQ_FIPS_OFF 545
#define VTQ_ENUM_CRYPTO_BASE 416
#define VTQ_CRYPTO_JRB 547
#define VTQ_ENUM_PKCS11_ACCEL 417
#define VTQ_ENUM_SSL_FIPS 420
#define VTQ_SSL_FIPS_OFF 573
#define VTQ_ENUM_JRB_FIPS 421
#define VTQ_JRB_FIPS_ON 575
#define VTQ_ENUM_TLS11 437
#define VTQ_ENUM_TLS12 438
#define VTQ_ENUM_SSLV2_HELLO 439
#define VTQ_ENUM_TLS13 440 // 1 on (the default with major version 8), 0 off
#define VTQ_ENUM_VERIFY_PEER 441 // 1 the server's chain and name are verified (default), 0 not
#define VTQ_ENUM_SUITEB128 455
#define VTQ_ENUM_SUITEB192 456
#define VTQ_ENUM_CBC_STRICT_TLS 471
#define VTQ_ENUM_CBC_STRICT_SSL 472
#define VTQ_ENUM_DEFAULT_SIGALGS 483

#define VTQ_ATTR_CERT_INFO 700
#define VTQ_CERT_COMMON_NAME 610
#define VTQ_CERT_ALT_NAME 673
#define VTQ_CB_IO 800
#define VTQ_CB_TRACE 801

// States handed to the socket-options callback and kept in the I/O record.
#define VTQ_STATE_HANDSHAKE 900
#define VTQ_STATE_DATA 901

// Result codes (texts in vtq_strerror).
#define VTQ_OK 0
#define VTQ_INVALID_HANDLE 1
#define VTQ_INTERNAL_ERROR 3
#define VTQ_NO_MEMORY 4
#define VTQ_INVALID_STATE 5
#define VTQ_LABEL_NOT_FOUND 6
#define VTQ_CERT_VALIDATION 8
#define VTQ_KEYFILE_IO 102
#define VTQ_KEYFILE_FORMAT 103
#define VTQ_BAD_PASSWORD 106
#define VTQ_NO_PASSWORD 201
#define VTQ_KEYFILE_OPEN 202
#define VTQ_NO_CIPHERS 402
#define VTQ_NO_CERTIFICATE 403
#define VTQ_BAD_CERTIFICATE 404
#define VTQ_IO_ERROR 406
#define VTQ_BAD_KEYFILE_PW 408
#define VTQ_UNSUPPORTED 412
#define VTQ_BAD_PEER 415
#define VTQ_PERMISSION_DENIED 416
#define VTQ_SOCKET_CLOSED 420
#define VTQ_BAD_PROTOCOLS 424
#define VTQ_HANDSHAKE_FAILED 426
#define VTQ_PKCS11_NOT_LOADED 429
#define VTQ_WOULD_BLOCK 502
#define VTQ_INVALID_ATTRIBUTE 701
#define VTQ_INVALID_LENGTH 702
#define VTQ_INVALID_ENUM 703
#define VTQ_INVALID_NUMERIC 705
#define VTQ_INVALID_SETTING 706

#endif
