// Data-type table of scan control (engine data type -> MIME type and extension lists).
#pragma once
#include <stdint.h>

struct DataTypeRow {
    int32_t type;
    int32_t subtype; // -1: any
    const char *mime;
    const char *exts;    // "*" or ";ext;ext;"
    const char *claimed; // "*" or ";ext;ext;"
};

extern unsigned long g_ulNumOfDtTable;

const DataTypeRow *DataTypeTable(void);
unsigned long DataTypeTableCount(void);
void ResetDataTypeTable(void);
void InitDataTypeTable(const char *path);
void DumpDataTypeTable(const char *path);
// The first row of the type whose sub type is equal or -1; none when no row fits.
const DataTypeRow *DataTypeLookup(int32_t type, int32_t subtype);
// Whether ";" + lower-cased ext + ";" occurs in the list.
bool DataTypeExtIn(const char *list, const char *ext);
