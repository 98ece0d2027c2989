// The replies of the transaction and totals lists, pinned byte for byte: a
// store seeded with awkward rows (escapes, broken UTF-8, odd numbers and
// types, NULLs), a table of requests, each answered with and without gzip
// under both decimal separators. The digests were taken from the service
// before its reply writer was replaced; any change of a byte fails here.
//
// VELTORA_GOLDEN_PRINT=1 prints the table from the running service instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora::test {
namespace {

// The first two detail rows and the first four total rows repeat the device-data seed. One detail
// row mixes char() control characters, quotes, a backslash, angle brackets and ampersands with
// multi-byte text. Another builds its text from hex blob literals cast to TEXT, so SQLite stores
// those bytes as given. A third holds NULLs and wrong types ('7' as gun, 'x' as price, '12abc' as
// card number, 1e300). One has card_num 4294967296, one past the largest 32-bit unsigned value,
// plus 'garbage' timestamps.
constexpr const char* kSeed = R"sql(
INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, fill_time, mode,
  start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, after_con, pay_id, latitude,
  longitude, md5, device_id, created_at, updated_at, deleted_at) VALUES
 ('1727078411130', 'admin', 1, 3, 41, 12.34, 1.7, 7.26, '2024-06-30 17:45:02', 0, 1, 2, 1, 35, 'A1B2C3D4', 17, 100, 87.66,
  5, 22.543, 1234567, 'ABC', '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 4, 9, 5, 0.6, 7.26, '2024-06-30 18:00:00', 1, 0, 1, 2, 40, 'FFFF0001', 3, 50, 45,
  0, 0, 0, 'DEF', '20240002', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('a<b>&"c\d' || char(1) || char(9) || char(10) || char(13) || char(8) || char(12) || char(31) || char(127) || '中文',
  '名字 é ✓ 😀', 2, 5, 7, -0.0001, 1e15, 0.0005, '2024-06-29 10:00:00', 2, 1, 1, 3, 20, 'X&Y', 5, -12.3456, 2.5e-7,
  1, 0.0001, 123456.7, 'md5<>&', 'dev"1', '2024-06-29 02:00:00', '2024-06-29 02:00:00', NULL),
 (CAST(X'41C328E2' AS TEXT) || 'z', CAST(X'FF' AS TEXT), 1, 5, 8, 1.0005, 2.0015, 0.0015, '2024-06-29 11:00:00', 0, 0, 0,
  0, 0, CAST(X'E4B8' AS TEXT), 0, 0, 0, 0, -1e-07, 1e21, CAST(X'C0AF' AS TEXT), CAST(X'EDA080' AS TEXT),
  '2024-06-29 03:00:00', '2024-06-29 03:00:00', NULL),
 (NULL, NULL, 1, '7', 3.9, NULL, '2.5', 'x', '2024-06-28 09:00:00', 0, NULL, 0, 0, NULL, NULL, '12abc', 1e300, -1e300,
  NULL, 999999.5, -0.0, NULL, NULL, NULL, NULL, NULL),
 ('u', 'v', 1, 6, 1, 3.14159, 2.71828, 1.41421, '2024-06-28 10:00:00', 1, 1, 1, 1, 1, 'C0FFEE', 4294967296, 1, 1, 1,
  12.5, -33.25, 'x', '20240003', 'garbage', 'garbage', '0001-01-01 00:00:00'),
 ('gone', 'gone', 1, 3, 99, 1, 1, 1, '2024-06-30 19:00:00', 0, 0, 0, 0, 0, '', 0, 0, 0, 0, 0, 0, '', '20240001',
  '2024-06-30 09:45:10', '2024-06-30 09:45:10', '2024-07-01 00:00:00');
WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 29)
INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, fill_time, mode,
  start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, after_con, pay_id, latitude,
  longitude, md5, device_id, created_at, updated_at)
SELECT '1719740702123', 'clerk', 1, 9, 100 + x, 10 + x * 1.25, 1 + x * 0.375, 7.26, datetime(1717200000 + x * 86000,
  'unixepoch'), x % 3, 1, 1, x % 4, 60 + x, 'C' || x, x, 100 - x, 90 - x, x % 2, 22.5 + x / 1000.0, 114 + x / 7.0,
  hex(x * 7919), '2024000' || (x % 4), datetime(1717200000 + x * 86000, 'unixepoch'), datetime(1717200000 + x * 86000,
  'unixepoch') FROM n;
INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, fill_num, data_time,
  data_type, device_id, created_at, updated_at, deleted_at) VALUES
 ('1727078411130', 'admin', 1, 3, 30, 32.34, 4.2, 2, '2024-06-30', 1, '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 3, 29, 20, 2.5, 1, '2024-06-01', 1, '20240001', '2024-06-01 00:00:00', '2024-06-01 01:00:00', NULL),
 ('1727078411130', 'admin', 1, 3, 6, 52.34, 6.7, 3, '2024-06', 2, '20240001', '2024-06-01 00:00:00', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 3, 1, 1000, 100, 50, '2024-05-31 23:59:59', 4, '20240001', '2024-01-01 00:00:00', '2024-06-30 09:45:10', NULL),
 ('x<&>"\' || char(2), 'ü' || CAST(X'80' AS TEXT), 1, 4, 2, -0.0005, 0.0025, 4294967295, '2024-06-15 08:00:00', 3, 'd&v',
  NULL, NULL, NULL),
 (NULL, NULL, NULL, '8', 1.5, NULL, 1e20, -1, '2024-06-02', '1', NULL, 'garbage', 'garbage', NULL),
 ('gone', 'gone', 1, 3, 2, 1, 1, 1, '2024-06-30', 1, '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', '2024-07-01 00:00:00');
)sql";

// One table entry: the device_data operation appended to the path, and the body sent exactly as
// written, malformed bodies included.
struct Request {
  const char* op;
  const char* body;
};

// Order is part of the table: request i is compared with entry i of each separator's list in
// kGolden. A request added or moved therefore needs its Golden entries at the same place in both
// lists. The gun 9 requests read the thirty rows of the recursive insert. Their fill time is
// 1717200000 + x*86000 seconds, which starts at 2024-06-01 00:00:00 UTC and steps 400 seconds
// short of a day. So x = 5 to 20 fall inside 2024-06-05 to 2024-06-20, and pages 1 and 2 of five
// are both full.
constexpr Request kRequests[] = {
    {"get_fill_detail_list", R"({"page":"1","limit":"10","select":{}})"},
    {"get_fill_detail_list", R"({"page":"2","limit":"10"})"},
    {"get_fill_detail_list", R"({"page":"4","limit":"10"})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"-1"})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"0"})"},
    {"get_fill_detail_list", R"({"page":"","limit":"abc"})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"5","select":{"gun_num":"9","start_data_time":"2024-06-05 00:00:00","end_data_time":"2024-06-20 23:59:59"}})"},
    {"get_fill_detail_list", R"({"page":"2","limit":"5","select":{"gun_num":"9","start_data_time":"2024-06-05 00:00:00","end_data_time":"2024-06-20 23:59:59"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"mode":"1"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"gun_num":"5"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"card_id":"c1","dev_num":"2"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"account_id":"a<b"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"gun_num":"7"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"dev_num":"12a"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"gun_num":"3 OR 1=1"}})"},
    {"get_fill_detail_list", R"({"page":"1","limit":"20","select":{"gun_num":3}})"},
    {"get_fill_detail_list", R"({"page":"1",)"},
    {"get_fill_total_list", R"({"page":"1","limit":"20"})"},
    {"get_fill_total_list", R"({"page":"2","limit":"2","select":{}})"},
    {"get_fill_total_list", R"({"page":"1","limit":"0"})"},
    {"get_fill_total_list", R"({"page":"1","limit":"10","select":{"data_type":"1","start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59"}})"},
    {"get_fill_total_list", R"({"page":"1","limit":"10","select":{"data_type":"2","start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59"}})"},
    {"get_fill_total_list", R"({"page":"1","limit":"10","select":{"data_type":"4","start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59"}})"},
    {"get_fill_total_list", R"({"page":"1","limit":"10","select":{"gun_num":"4","dev_num":"1"}})"},
    {"get_fill_total_list", R"({"page":"1","limit":"10","select":{"card_id":"AB-12"}})"},
    {"local_recovery_data", R"({"type":"backups"})"},
    {"local_recovery_data", R"({"type":"nope"})"},
    {"no_such_list", R"({"page":"1","limit":"10"})"},
};

// Status, digest of the body, digest of the gzip reply as sent, per separator
// and request (in the order of kRequests).
struct Golden {
  // The status is expected for both the plain and the gzip request. body is the upper-case hex
  // SHA-256 of the decoded body, and gzip is that of the compressed bytes exactly as received.
  int status;
  const char* body;
  const char* gzip;  // "-" when the body is empty and nothing is compressed
};

// clang-format off
const std::map<std::string, std::vector<Golden>> kGolden = {
    {".", {
        {200, "427722E65581A5CB2DFB5C5931A2C76496B79BCE1D5EEA89CE8789ACB08C060B",
         "DEEA597F22445E8E63345E4EB07679543842057FBB566746397B3D7F5448C34D"},
        {200, "F8EEB891CF04E11CD2DFC6B57360EAEA7B0D671568AC1B395E225E3BEA6EE8FD",
         "BF42D916B124F2D40CF10BE113C93BF083F219F1C3A3D7CBA6D79FDCA099B818"},
        {200, "402140D6906273896F458579D40A29C97F198539F893A298161A72D9C0BA7AC7",
         "B574EA611D539F92B1D5DBF810E820C74A2EC3972DFA2EFB7DEAF258FDBB98E5"},
        {200, "0FCF3FC4621BD4D3DF4B2DBA7A67851DE2CC8B41DA818D289E2B7030FD58246B",
         "335201CEB60AAA8F62D975EB5CA5A4323A6DCF0F311F8AF4200A8033C1FB28C7"},
        {200, "C844F59B32E9C03D509EE8497AC42DD6C2B4CBDB3BC487E5EFC20375D27DE4C7",
         "3EE2A4FF1AC44B0E24503AEC6344993B648592418B3175E9305D5DBED3CDCCF0"},
        {200, "C844F59B32E9C03D509EE8497AC42DD6C2B4CBDB3BC487E5EFC20375D27DE4C7",
         "3EE2A4FF1AC44B0E24503AEC6344993B648592418B3175E9305D5DBED3CDCCF0"},
        {200, "7418FBA174EA6680BC0540EB1F06B73C6A1EA5B48B6F703BCC6EFBA5B5678BB7",
         "F13545FBAD8786A35933F927887E2C948FB76C56011EEA64ED8E4F4CD5FE7B49"},
        {200, "64D8441DEB19233B87C878660DFA75DF8152180970A6B2C1E7955E1A5AF7E131",
         "A453AC1B1589C4FABB3E92682350FC406C350A56AC795C0BAA6C790CD40008F1"},
        {200, "46D63E48934AA2505B47ABA6E1290C91C3DF51868377B0ACC34603A9E822CBAC",
         "8B0D3B2688143BB3A38FE3CDB5CC275B93998DBDD7625ADDFF7978AC83D40878"},
        {200, "87F9453DD8428B44A5EBFA111FE4616FC4ED301DD35695B09CB29B8BF2A08F15",
         "0A2997FE7D1E8F0185F3EE0F26264D7CACAB3F9A5E7A6AE137552F7468953683"},
        {200, "9012F3A6CC187C231D3B6BC42B2EA77B2D18EA2F19D10965ECCC19B34B754A14",
         "33A867A5A07E5E26AB3F50B5741632AD717D97C30E4EB657F822D24A6DEAB892"},
        {200, "DAD22393A2C81A61133797B3A39197AA14D18D8683E4DC0DC1451125D9637ECF",
         "E38CAC5CE4FF1EA510E18B39E67FD56F094F70C851F880DF8B3851F06DF4720A"},
        {200, "30B7D8925659AA140243B8652F47F5D031BC3AC95DB3ECD2970D74D98F1391D7",
         "C4A34141F2E918F2885F2A79F7D180ED6C755570231E89212757A3C5276C0A4F"},
        {200, "AC8C29777C90B00A1E04F9DDFED172F377A462E345713E746EB96001E3C61556",
         "CC36A6974CEE22BCB0A4B85BC1B88D3A7B32148FEEC9B365571D9DB164A5ACD0"},
        {200, "69B7B4708C2DF8D91F71FE85E9F421E02893174CCBCB92552417DAC970D9320F",
         "45C412C19EEBDE1D485DD522C13BAB80249F9024EE1D750ABF52FA298CF7B8EF"},
        {200, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
        {400, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
        {200, "86D1BCA57A6E963520EA92D6DBBF4F0961CEF9D5A07DC56CC52F912B3895B55C",
         "6312E411F6880094374257535595AC23BF65180779C1A200964BDE7D784A57BD"},
        {200, "37CF58E253DC37C327CC1586036CA789B2AA9DC0EE9CF13CA9F15DB98F6EF876",
         "E45FC7423E80C90121DA0F2BA5E5B6773940356844AEF33A790F96A074E9B612"},
        {200, "DB3B5BF7D89204AC32116382ACF63CF5EB3B22E06C0C28B9B8184BDDAE038BC3",
         "90CDA568AF34793FFCA3E40DE8A67BAE20994F9C2CCAE73922FFFD8BBC4D8A5A"},
        {200, "EFF48A83D522BAD9110BDE6D82A0C853BF7AF7B4F3199736C3EAA98294BFD141",
         "911484E080D284C04124A054C52C6C1A8B12CF12ECA37726718F68670F433656"},
        {200, "F255652DB29C3DBE964B7999A2A522F1913B4484DE814ABED39351D09DFF4A45",
         "65581EC36D143B6590893037E261BDEC8BBE105364671EAE294880AA6EEC37ED"},
        {200, "635B88F714C629E8FD4213086AF2F73C087AD0DFB2E3A5EC4EB6BC23E71A99F8",
         "AA9E969A73C0F9857FCFA596FAC911582325111143F09B21A62162AA5933A931"},
        {200, "DAD22393A2C81A61133797B3A39197AA14D18D8683E4DC0DC1451125D9637ECF",
         "E38CAC5CE4FF1EA510E18B39E67FD56F094F70C851F880DF8B3851F06DF4720A"},
        {200, "3B46329F2EF1FC98B4582FA918651BAE4F7FAC4C4B91830E5296CF849E9BC11F",
         "CCCCFC5ABF5CB884CA53914A451207F4011BFFCB234993CBB9F104198BC755BE"},
        {200, "F5EE3E822E4AAFB39A1394E15D4C63EF4A54C58243342C945D074F8E77A0DD9A",
         "BD1C4D3E8AEF255830141CE425C97EAD6FFE6C6270610B011638F7B22F98052C"},
        {200, "19C8260FC8F221E9DC299ABEC22192C2B4DB7D3741D662675F362AB700023720",
         "FAC7E20BF578635AEC6CAB5CDA8C8E205C4E8474021BAB941967ED2DF8D060B3"},
        {200, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
    }},
    {",", {
        {200, "BBF8F8EC78FF1458BDDB7E0C8569A63EC9D4C70C1F0B407D80B1B21DB9F8E0C2",
         "05EAA2B95F6633BA1F9905FF9EDF160813CA121D16CC5EC9D6243F625F57F382"},
        {200, "11EAEDAACDB0B9D07DFC81A36E369942F4AC4F785FA498C069C657302B2C3681",
         "3E4F24BF0A9EB0E4020C55BE2A7403AE45D5468AF44227533BF1F7BC22E47822"},
        {200, "84616579664E63C3C6E6752C36129CC18D65071D6A9FCB5756D27A225D0B1E06",
         "BDF18417D92C99F2BCD50F2C116C13509A5B11D985D7551C29F170F53A16EAA7"},
        {200, "10C99C989EC58CB07922F224FD9BF945976B8D134B740DE0074FDF28FE4DE7D3",
         "A704E3A74C3F5EF67B071D92F46E474A64F4803E485F9DBAED1FC2239E96ECB6"},
        {200, "ABF5759ABACFEC8493401D5AD9DFC3438EF05357FC4ED9588BB469EC709C2307",
         "C22123509CA3DF07A3E3D77D12E8892DD70FF062DFB743589620B84CFF25EE57"},
        {200, "ABF5759ABACFEC8493401D5AD9DFC3438EF05357FC4ED9588BB469EC709C2307",
         "C22123509CA3DF07A3E3D77D12E8892DD70FF062DFB743589620B84CFF25EE57"},
        {200, "2B5BD1D8CCD358838F597E15C863EF045D82FD1AB36EFE3FC8B4C7A0A9CC3F76",
         "8A29148FCA7E5255A928F088FEA772D6434D69EF3493976EC7E9D4BA9CEA9C5A"},
        {200, "95AC8D1E9CA2264F15C6BB2A13840A6779D7A9EBE58C269C39080F6B4ECD3FDD",
         "11E299513440874BC34C03328C6A9DF3B380716A961F30ED406EDB2E814B11A1"},
        {200, "2DE70595560BF3CF4E4972FADEB20E810CEBEEBDD52F25BB37FD693CFE02BDD0",
         "ADE7120C50993B40295ED3B7A11B89CB863CA3271AE2DAA2043E1B95C3BE560F"},
        {200, "DC088A80C1F1A18D425C4570563F1E0ED548AEE7D0CE3DBC8F5CB794752A0094",
         "A6DFA4559A6914B1719D8031AB0B3426F0311FC5A03ED12F47126C45781F6405"},
        {200, "748D503361452E36CF09882037C22596677DD2910E580E7B8E3DF361AB21C4AF",
         "BC92D5D1060FC84DFC79A9B4D4096C7A224F40F88D296B3D4FBE6D80CA035213"},
        {200, "AAE4CD5E40C8A128B9F8712F0FB654DE65332819E901FE3508DF02589DB0B681",
         "DAD67E6AC0C2AFA575DDAAC4A933ECFE6C666C390D27BF7B2460966B2F378255"},
        {200, "30EB514737FDC8B2724ED6BBD56DC15A1657333EAE5775E56B20F3358D93D033",
         "68D02E38E9FAE48D866AD3BB0BF654AAE68A7445CFFDE5A52E1523AC806C0EF3"},
        {200, "BCB19D97F06D449EFA31CBA6B05BCF340C32EB0F543177B084A328C382F01B8A",
         "144E225954E07377E71494573EA607401C301D67FA908235643226BA70C85AE1"},
        {200, "99ACFCA0ECF06FDFAD0CD99ED7EFC1EFB8838E4030055E288A3A69D2DEEE8C3C",
         "F017AF223FD0A433D7998401C1E26C5F8787531F93896EA37FD88B320CD6280D"},
        {200, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
        {400, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
        {200, "16000C3C9CB0815FD375BA81220C1132CC86005FDCD158E83EE3003E873FF1A4",
         "EED65A062D51EE0F14D11C173F642ACD2E1C45241A59BD18547C055223197CD1"},
        {200, "39517F199A2B149615F3402891493DE73F1148097EA34AA7587C31C1671AE733",
         "607F0E16BDE81D1B2857E384C357A209D73BBEB2468732941CA1BB3AA7B9C2F8"},
        {200, "2D83EB48C79DD8D80A91A40523C3707CFFD1C1D95B78B3D78310289084DE54FF",
         "EE254522B22142B9F7B789FE5C435327F3B1FB10285F8650095697A562F32BFB"},
        {200, "F3DD8F0247A162D1B50268B52EC0835F7959C8ACA1D836A673CDA728DA6B8E43",
         "52353F4D61A7E1306EEFE895415FAAFF2B63E60DF8AFE9939ED05029CF0437AF"},
        {200, "01C11864FC5B6A5715F86BAF8851A839423762450B5ABF7C280E0EDE8C530FB8",
         "F29466142AF58777A0C69430B6401C14F84AEA42457535815B97146470199013"},
        {200, "D6A164C91B15C5A85A8391CE47E9531485D4D41873C7E15847AEDCB19C474641",
         "0E0CA88DDFA3BD00E4885FDB2910FABCE55DF33966E096A0B0CC740D967F5CAC"},
        {200, "AAE4CD5E40C8A128B9F8712F0FB654DE65332819E901FE3508DF02589DB0B681",
         "DAD67E6AC0C2AFA575DDAAC4A933ECFE6C666C390D27BF7B2460966B2F378255"},
        {200, "1AA4E2BE25FF5786B7409473D89E36EF83C1223F9543136152C1247DAD990257",
         "9CADF8460E4F6D4FB77B84FC4C0BB64CC299CA0943A96EB283AE393B31BF0AF2"},
        {200, "D1F5630FAE7B26A5C6AB6EDB01B79B27F92075D6D972865CCEDAAF77027D164D",
         "67A6F1DBDAA928267D9BD21CF7B2598FBFFA4901852A49145756C7F94C01F98C"},
        {200, "5C11C0E469D41FC1461CDA18AA87EF84BC92D2472DAFD39E077417AD0989BD04",
         "7EF3425A89E2EA56A2139A8D5696EAF0108F48A3DFC912EBD582214843B52FB3"},
        {200, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         "-"},
    }},
};
// clang-format on

class QueryGolden : public ::testing::Test {
 protected:
  // Same start as the device-data fixture: the recovery call, sent without gzip, probes readiness.
  // The seed then goes straight into the master database, so rows are numbered in insert order.
  void SetUp() override {
    st_.start();
    ASSERT_TRUE(WaitFor([this] { return post("local_recovery_data", R"({"type":"backups"})", false).status == 200; }))
        << st_.err();
    std::string err;
    // Any SQLite error in the seed stops SetUp with the message that Exec filled in.
    ASSERT_TRUE(sqlite::Exec(st_.file("Veltora.dll"), kSeed, &err)) << err;
  }
  void TearDown() override { st_.stop(); }

  // gzip only changes how the reply is asked for. The test digests packed.raw, the reply as sent,
  // and expects packed.body to equal the plain body.
  HttpReply post(const std::string& op, const std::string& body, bool gzip) {
    HttpOptions o;
    o.gzip = gzip;
    o.timeout = std::chrono::seconds(10);
    return http_.Post("/webapi/v1/device_data/" + op, body, o);
  }

  // A login attempt sets the language and the separator, whatever its outcome.
  void useSeparator(const std::string& sep) {
    // The nonce is built from the separator, so the two logins of the test differ in nonce while
    // sharing app id, time and signing.
    std::string nonce = "n" + sep;
    // With the wrong password the login fails. Only the HTTP status is checked, not the reply
    // code.
    std::string body = R"({"app_id":"front","time":"1718000000","nonce_str":")" + nonce + R"(","sign":")" +
                       Sign("front", "1718000000", nonce) + R"(","account":"admin","password":"wrong"})";
    HttpOptions o;
    // A comma goes with language FR and a point with US. These headers set the number form of
    // every list reply that follows.
    o.headers = {{"Accept-Language", sep == "," ? "FR" : "US"}, {"Accept-Separator", sep}};
    // An ASSERT inside this void helper returns only from the helper. The test goes on after a
    // failed call, and the digests then show the mismatch.
    ASSERT_EQ(http_.Post("/webapi/v1/user/log_in", body, o).status, 200);
  }

  // st_ comes first so that http_ can read its port when it is constructed.
  Station st_;
  HttpClient http_{st_.apiPorts()[0]};
};

TEST_F(QueryGolden, RepliesAreUnchangedByteForByte) {
  // Print mode starts whenever the variable exists, whatever its value, so VELTORA_GOLDEN_PRINT=0
  // prints too.
  const bool print = std::getenv("VELTORA_GOLDEN_PRINT") != nullptr;
  // Point first, then comma: each pass logs in with its separator, then sends the whole request
  // table again against the same seeded store.
  for (const std::string sep : {".", ","}) {
    useSeparator(sep);
    // The printed output follows the layout of kGolden, so a new table can replace the old one as
    // it is.
    if (print) std::printf("    {\"%s\", {\n", sep.c_str());
    // A separator missing from kGolden gives an empty list, so the ASSERT_LT below stops the test
    // at that separator's first request.
    const auto& golden = kGolden.count(sep) ? kGolden.at(sep) : std::vector<Golden>{};
    for (size_t i = 0; i < std::size(kRequests); ++i) {
      const Request& q = kRequests[i];
      // Every request goes out twice, plain and with gzip. Both must give the same status, and the
      // decoded gzip body must equal the plain body byte for byte.
      HttpReply plain = post(q.op, q.body, false);
      HttpReply packed = post(q.op, q.body, true);
      // The gzip digest covers the compressed bytes as received. When the reply came back
      // uncompressed the text is "-", which is what the table expects for the empty replies.
      std::string gz = packed.gzipped ? Sha256UpperHex(packed.raw) : "-";
      if (print) {
        // In print mode, stdout gets the digest line and stderr gets the request with its full
        // body. The comparisons are skipped, so this mode never fails.
        std::printf("        {%d, \"%s\",\n         \"%s\"},\n", plain.status, Sha256UpperHex(plain.body).c_str(), gz.c_str());
        std::fprintf(stderr, "%s %s\n%s\n", q.op, q.body, plain.body.c_str());
        continue;
      }
      // Every failure below carries the separator, the request and the plain body, so a digest
      // mismatch shows the text that produced it.
      SCOPED_TRACE(sep + " " + q.op + " " + q.body + "\n" + plain.body);
      // Stops the test when the separator's list is shorter than kRequests, instead of reading
      // past its end.
      ASSERT_LT(i, golden.size());
      // Only the plain body is digested. The gzip reply is held to the same status and to the
      // plain body, and its compressed bytes are held to their own digest.
      EXPECT_EQ(plain.status, golden[i].status);
      EXPECT_EQ(Sha256UpperHex(plain.body), golden[i].body);
      EXPECT_EQ(packed.status, golden[i].status);
      EXPECT_EQ(packed.body, plain.body);
      EXPECT_EQ(gz, golden[i].gzip);
    }
    // Closes the separator's block in print mode, matching the opening line printed before the
    // loop.
    if (print) std::printf("    }},\n");
  }
}

}  // namespace
}  // namespace veltora::test
