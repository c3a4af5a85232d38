// Recording stand-ins of the command server's document senders: the record's XML as body.
#include "fake_senders.h"
#include "kzam_event.h"
#include "kzam_records.h"

int kzam_amEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlAmEvent &record)
{
    std::string xml;
    record.AppendXML(xml, 0, false);
    return FakeSendersRecord(2, vm, "am", false, xml.data(), xml.size());
}

int kzam_bmEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlVexilEvent &record)
{
    std::string xml;
    record.AppendXML(xml, 0, false);
    return FakeSendersRecord(17, vm, "am", false, xml.data(), xml.size());
}
