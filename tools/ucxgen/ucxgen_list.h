// The table files the project generates from the system's iconv: file name (the name the
// aliases file maps to), the iconv name of the code set, and the table type.
#ifndef KORV_UCXGEN_LIST_H
#define KORV_UCXGEN_LIST_H

struct ucxgen_table {
    const char *file;
    const char *iconv_name;
    int type;
};

static const ucxgen_table ucxgen_tables[] = {
    {"ISO88591", "ISO-8859-1", 1},
    {"ISO88592", "ISO-8859-2", 1},
    {"ISO88595", "ISO-8859-5", 1},
    {"ISO88596", "ISO-8859-6", 1},
    {"ISO88597", "ISO-8859-7", 1},
    {"ISO88598", "ISO-8859-8", 1},
    {"ISO88599", "ISO-8859-9", 1},
    {"ISO885915", "ISO-8859-15", 1},
    {"437", "CP437", 1},
    {"850", "CP850", 1},
    {"852", "CP852", 1},
    {"857", "CP857", 1},
    {"862", "CP862", 1},
    {"864", "CP864", 1},
    {"866", "CP866", 1},
    {"869", "CP869", 1},
    {"1250", "CP1250", 1},
    {"1251", "CP1251", 1},
    {"1252", "CP1252", 1},
    {"1253", "CP1253", 1},
    {"1254", "CP1254", 1},
    {"1255", "CP1255", 1},
    {"1256", "CP1256", 1},
    {"TIS620", "TIS-620", 1},
    {"1047", "IBM1047", 8},
    {"037", "IBM037", 8},
    {"939", "IBM939", 4},
    {"SJIS", "SJIS", 2},
    {"GBK", "GBK", 2},
    {"BIG5", "BIG5", 2},
    {"EUCKR", "EUC-KR", 2},
    {"EUCCN", "EUC-CN", 2},
    {"949", "CP949", 2},
    {"EUCJP", "EUC-JP", 3},
    {"EUCTW", "EUC-TW", 3},
    {"GB18030", "GB18030", 10},
};

#endif
