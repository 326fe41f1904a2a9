#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "DbTestUtil.h"
#include "TempHome.h"
#include "base/Globals.h"
#include "config/DbControl.h"

using namespace config_test;
using corvel_test::TempHome;

namespace {

class DbControlTest : public ::testing::Test {
 protected:
  void SetUp() override { gExeFolder.clear(); }
  std::string Mdb() const { return home.File("OPC.mdb"); }
  // A loaded tree of n devices saved as OPC.mdb.
  void SaveStartTree(FakeTree& tree, int devices) {
    tree.devices = MakeTree(devices);
    tree.SetConfigLoaded(true);
    ASSERT_TRUE(SaveTree(tree, Mdb(), CDBCONTROL::MODE_CREATE, CDBCONTROL::SaveOrigin::Automatic));
  }
  TempHome home;
};

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

TEST_F(DbControlTest, TreeOfEveryRowKindAndDataTypeLoadsAsSaved) {
  FakeTree saved;
  SaveStartTree(saved, 3);
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  EXPECT_EQ(CompareTrees(saved.devices, loaded.built), "");
  EXPECT_TRUE(loaded.IsConfigLoaded());
  EXPECT_EQ(loaded.finished, (std::vector<std::string>{"dev0", "dev1", "dev2"}));
  EXPECT_EQ(loaded.activeOf, (std::vector<int>{0, 1, 0}));
  // Rows point at their own parents' keys.
  EXPECT_EQ(QueryRows(Mdb(),
                      "SELECT COUNT(*) FROM OPCTAG t JOIN OPCGROUP g ON t.GRP_NO=g.GRP_NO "
                      "WHERE t.DEV_NO<>g.DEV_NO OR t.FullName NOT LIKE g.FullName || '.%'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(QueryRows(Mdb(),
                      "SELECT c.FullName FROM OPCGROUP c JOIN OPCGROUP p ON c.GRP_NO2=p.GRP_NO "
                      "WHERE c.DEV_NO=(SELECT DEV_NO FROM OPCDEVICE WHERE DevName='dev1')"),
            std::vector<std::string>{"dev1.AI.Sub"});
  EXPECT_EQ(QueryRows(Mdb(), "SELECT * FROM SYSTEMINFO"), std::vector<std::string>{"1|16|0"});
}

TEST_F(DbControlTest, TextsAreStoredAsTheyAreNeverAsStatements) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string longUtf8 = std::string(99, 'x') + "\xC3\xA9" + "tail";  // the cut falls inside the "é"
  const Case cases[] = {
      {"it's \"quoted\"", "it's \"quoted\""},
      {"a.b.c", "a.b.c"},
      {"x'); DROP TABLE OPCTAG; --", "x'); DROP TABLE OPCTAG; --"},
      {"Kessel-S\xC3\xBC"
       "d \xE6\xB8\xA9\xE5\xBA\xA6",
       "Kessel-S\xC3\xBC"
       "d \xE6\xB8\xA9\xE5\xBA\xA6"},
      {"\xB0"
       "C",
       "\xC2\xB0"
       "C"},  // not UTF-8: taken as Latin-1
      {longUtf8, std::string(99, 'x')},
  };
  FakeTree saved;
  saved.SetConfigLoaded(true);
  ConfigDeviceRows dev{};
  dev.row = MakeDevice("d'1\"", 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    TagStruct t = MakeTag("d'1\"", "t" + std::to_string(i), 5, 1);
    SetText(t.Description, cases[i].text);
    SetText(t.Unit, cases[i].text);
    dev.tags.push_back(t);
  }
  ConfigGroupRows g{};
  g.row = MakeGroup("d'1\"", "it's.\"g\"", 1);
  dev.groups.push_back(g);
  saved.devices.push_back(dev);
  ASSERT_TRUE(SaveTree(saved, Mdb(), CDBCONTROL::MODE_CREATE));

  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  ASSERT_EQ(loaded.built.size(), 1u);
  EXPECT_STREQ(loaded.built[0].row.DevName, "d'1\"");
  ASSERT_EQ(loaded.built[0].groups.size(), 1u);
  EXPECT_STREQ(loaded.built[0].groups[0].row.GrpName, "it's.\"g\"");
  ASSERT_EQ(loaded.built[0].tags.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(loaded.built[0].tags[i].Description, cases[i].expected) << "case " << i;
    EXPECT_EQ(loaded.built[0].tags[i].Unit, cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(QueryRows(Mdb(), "SELECT COUNT(*) FROM OPCTAG"),
            std::vector<std::string>{std::to_string(std::size(cases))});
}

TEST_F(DbControlTest, RowsWithoutNamesAreNeitherWrittenNorBuilt) {
  FakeTree saved;
  saved.SetConfigLoaded(true);
  saved.devices = MakeTree(2);
  saved.devices[0].row.DevName[0] = '\0';             // a device without name: none of its rows
  saved.devices[1].tags[0].TagName[0] = '\0';         // a tag without name
  saved.devices[1].groups[0].row.FullName[0] = '\0';  // a group without full name: nor its children
  ASSERT_TRUE(SaveTree(saved, Mdb(), CDBCONTROL::MODE_CREATE));
  EXPECT_EQ(QueryRows(Mdb(), "SELECT DevName FROM OPCDEVICE"), std::vector<std::string>{"dev1"});
  EXPECT_EQ(QueryRows(Mdb(), "SELECT FullName FROM OPCGROUP"), std::vector<std::string>{"dev1.DI"});

  // The same rows put into a file by another writer are skipped when loading.
  ASSERT_TRUE(RunSql(Mdb(), {"INSERT INTO OPCDEVICE (DevName,FullName) VALUES ('','nameless')",
                             "INSERT INTO OPCTAG (FullName,TagName,DEV_NO,GRP_NO) VALUES "
                             "('dev1.x','',(SELECT DEV_NO FROM OPCDEVICE WHERE DevName='dev1'),0)",
                             "INSERT INTO OPCGROUP (GrpName,FullName,DEV_NO,GRP_NO2) VALUES "
                             "('G','',(SELECT DEV_NO FROM OPCDEVICE WHERE DevName='dev1'),0)"}));
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  saved.devices.erase(saved.devices.begin());
  saved.devices[0].tags.erase(saved.devices[0].tags.begin());
  saved.devices[0].groups.erase(saved.devices[0].groups.begin());
  EXPECT_EQ(CompareTrees(saved.devices, loaded.built), "");
}

// Group rows by hand: keys out of order, a nested group between siblings,
// a group that is its own parent and two that are each other's.
TEST_F(DbControlTest, GroupsLoadInKeyOrderAndLoopsEndTheirBranchOnly) {
  FakeTree empty;
  empty.SetConfigLoaded(true);
  ASSERT_TRUE(SaveTree(empty, Mdb(), CDBCONTROL::MODE_CREATE));
  ASSERT_TRUE(RunSql(
      Mdb(), {
                 "INSERT INTO OPCDEVICE (DEV_NO,DevName,FullName) VALUES (7,'d','d')",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (30,'C','d.C',7,0)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (10,'A','d.A',7,0)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (20,'B','d.B',7,0)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (12,'A2','d.A.A2',7,10)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (11,'A1','d.A.A1',7,10)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (13,'A11','d.A.A1.A11',7,11)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (40,'Self','d.Self',7,40)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (50,'P','d.P',7,51)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (51,'Q','d.Q',7,50)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (60,'Zero','d.B.Zero',7,20)",
                 "INSERT INTO OPCGROUP (GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2) VALUES (0,'Root','d.B.Zero.Root',7,60)",
                 "INSERT INTO OPCTAG (FullName,TagName,DEV_NO,GRP_NO) VALUES ('d.A.A1.t','t',7,11)",
                 "INSERT INTO OPCTAG (FullName,TagName,DEV_NO,GRP_NO) VALUES ('d.t','t',7,0)",
                 "INSERT INTO OPCTAG (FullName,TagName,DEV_NO,GRP_NO) VALUES ('elsewhere','t',8,0)",
             }));
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  ASSERT_EQ(loaded.built.size(), 1u);
  const auto& dev = loaded.built[0];
  std::vector<std::string> order;
  std::function<void(const std::vector<ConfigGroupRows>&, int)> walk = [&](const auto& groups, int depth) {
    for (const auto& g : groups) {
      order.push_back(std::string(depth, '-') + g.row.GrpName);
      walk(g.groups, depth + 1);
    }
  };
  walk(dev.groups, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "-A1", "--A11", "-A2", "B", "-Zero", "C"}));
  ASSERT_EQ(dev.tags.size(), 1u);
  EXPECT_STREQ(dev.tags[0].FullName, "d.t");
  ASSERT_EQ(dev.groups[0].groups[0].tags.size(), 1u);
  EXPECT_STREQ(dev.groups[0].groups[0].tags[0].FullName, "d.A.A1.t");
}

// Files of older versions, made here with the column sets of their time.
TEST_F(DbControlTest, OlderFilesLoadWithTheValuesOfTheirTime) {
  const std::string dev10 =
      "DEV_NO INTEGER PRIMARY KEY,DevName TEXT,FullName TEXT,MAC TEXT,ConnStr TEXT,"
      "ModelName TEXT,IOType INTEGER,Refresh INTEGER,Timeout INTEGER,Port INTEGER,"
      "Sampling INTEGER,Active INTEGER,Simulate INTEGER,Heartbeat INTEGER,HWID INTEGER,"
      "EnChNumber INTEGER,ChLocked INTEGER";
  const std::string dev13 = dev10 + ",IsUseOPCGW INTEGER,IsMIRRA INTEGER,ProtocolVer INTEGER";
  const std::string dev110 = dev13 + ",SlotCnt INTEGER,SlotChannelCnt INTEGER";
  const std::string dev116 = dev110 + ",WriterId INTEGER";
  const std::string grp10 = "GRP_NO INTEGER PRIMARY KEY,GrpName TEXT,FullName TEXT,DEV_NO INTEGER,GRP_NO2 INTEGER";
  const std::string grp13 = grp10 +
                            ",ModelName TEXT,SlotIndex INTEGER,SlotType INTEGER,SlotID INTEGER,"
                            "EnChNumber INTEGER,ChLocked INTEGER";
  const std::string tag10 =
      "TAG_NO INTEGER PRIMARY KEY,FullName TEXT,TagName TEXT,Description TEXT,Unit TEXT,"
      "DataType INTEGER,AccessRight INTEGER,ChIndex INTEGER,TagID INTEGER,ActiveTag INTEGER,"
      "IODirect INTEGER,DEV_NO INTEGER,GRP_NO INTEGER,Quality INTEGER,ChMode INTEGER,"
      "ChIOIndex INTEGER,SlotNo INTEGER";
  const std::string tag14 = tag10 + ",IsScaled INTEGER";
  struct Case {
    const char* name;
    const char* versionRow;  // null: no SYSTEMINFO table; "": an empty one
    std::string device, group, tag;
    bool newDeviceColumns, slotColumns, newGroupColumns, scaled;
    bool loads;
    bool writerId = false;
  };
  const Case cases[] = {
      {"no version table", nullptr, dev10, grp10, tag10, false, false, false, false, true},
      {"empty version table", "", dev10, grp10, tag10, false, false, false, false, true},
      {"1.0", "1,0,0", dev10, grp10, tag10, false, false, false, false, true},
      {"1.2", "1,2,0", dev10, grp10, tag10, false, false, false, false, true},
      {"1.3", "1,3,0", dev13, grp13, tag10, true, false, true, false, true},
      {"1.4", "1,4,0", dev13, grp13, tag14, true, false, true, true, true},
      {"1.10", "1,10,0", dev110, grp13, tag14, true, true, true, true, true},
      {"1.15 lacking IsScaled", "1,15,0", dev110, grp13, tag10, true, true, true, false, false},
      {"1.15", "1,15,0", dev110, grp13, tag14, true, true, true, true, true},
      {"1.16", "1,16,0", dev116, grp13, tag14, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home.File(std::string("old ") + c.name + ".mdb");
    std::vector<std::string> sql = {"CREATE TABLE OPCDEVICE(" + c.device + ")",
                                    "CREATE TABLE OPCGROUP(" + c.group + ")", "CREATE TABLE OPCTAG(" + c.tag + ")"};
    if (c.versionRow) sql.push_back("CREATE TABLE SYSTEMINFO(MajorVer INTEGER,MinorVer INTEGER,CheckVer INTEGER)");
    if (c.versionRow && *c.versionRow)
      sql.push_back(std::string("INSERT INTO SYSTEMINFO VALUES(") + c.versionRow + ")");
    std::string devCols = "DEV_NO,DevName,FullName,MAC,HWID,EnChNumber,ChLocked";
    std::string devVals = "1,'d','d','00.01.02.03.04.05',54581,4294967295,'2147483648'";  // decimals may come as text
    if (c.newDeviceColumns) devCols += ",IsUseOPCGW,IsMIRRA,ProtocolVer", devVals += ",1,2,131072";
    if (c.slotColumns) devCols += ",SlotCnt,SlotChannelCnt", devVals += ",4,8";
    if (c.writerId) devCols += ",WriterId", devVals += ",7";
    sql.push_back("INSERT INTO OPCDEVICE (" + devCols + ") VALUES (" + devVals + ")");
    std::string grpCols = "GRP_NO,GrpName,FullName,DEV_NO,GRP_NO2";
    std::string grpVals = "5,'AI','d.AI',1,0";
    if (c.newGroupColumns)
      grpCols += ",ModelName,SlotIndex,SlotType,SlotID,EnChNumber,ChLocked", grpVals += ",'M-87',2,3,135,255,15";
    sql.push_back("INSERT INTO OPCGROUP (" + grpCols + ") VALUES (" + grpVals + ")");
    std::string tagCols = "FullName,TagName,DataType,DEV_NO,GRP_NO,Quality";
    std::string tagVals = "'d.AI.ch0','ch0',3,1,5,-1";
    if (c.tag == tag14) tagCols += ",IsScaled", tagVals += ",1";
    sql.push_back("INSERT INTO OPCTAG (" + tagCols + ") VALUES (" + tagVals + ")");
    std::string error;
    ASSERT_TRUE(RunSql(path, sql, &error)) << error;

    FakeTree loaded;
    int code = 0;
    bool ok = LoadTree(loaded, path, CDBCONTROL::MODE_IMPORT, &error, &code);
    ASSERT_EQ(ok, c.loads) << error;
    EXPECT_EQ(loaded.IsConfigLoaded(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(code, CDBCONTROL::READ_RECORD_ERROR);
      EXPECT_NE(error.find("IsScaled"), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(loaded.built.size(), 1u);
    const DeviceStruct& d = loaded.built[0].row;
    EXPECT_EQ(static_cast<uint32_t>(d.EnChNumber), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(d.ChLocked), 0x80000000u);
    EXPECT_EQ(d.IsUseOPCGW, c.newDeviceColumns ? 1 : 0);
    EXPECT_EQ(d.IsMIRRA, c.newDeviceColumns ? 2 : 0);
    EXPECT_EQ(d.ProtocolVer, c.newDeviceColumns ? 0x20000 : 0x10000);
    EXPECT_EQ(d.SlotCnt, c.slotColumns ? 4 : 0);
    EXPECT_EQ(d.SlotChannelCnt, c.slotColumns ? 8 : 0);
    EXPECT_EQ(d.WriterId, c.writerId ? 7 : 0);
    ASSERT_EQ(loaded.built[0].groups.size(), 1u);
    const ConfigGroupRows& g = loaded.built[0].groups[0];
    EXPECT_STREQ(g.row.ModelName, c.newGroupColumns ? "M-87" : "AI");
    EXPECT_EQ(g.row.SlotIndex, c.newGroupColumns ? 2 : 0);
    EXPECT_EQ(g.row.SlotID, c.newGroupColumns ? 135 : 0);
    EXPECT_EQ(g.row.EnChNumber, c.newGroupColumns ? 255 : 0);
    ASSERT_EQ(g.tags.size(), 1u);
    EXPECT_EQ(g.tags[0].IsScaled, c.scaled ? 1 : 0);
    EXPECT_EQ(g.tags[0].Quality, -1);
  }
}

TEST_F(DbControlTest, UnreadableFilesFailTheLoadAndMarkTheTreeNotLoaded) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // empty: the file holds text
    int code;
  };
  const Case cases[] = {
      {"not a database", {}, 0},
      {"no device table", {"CREATE TABLE OPCGROUP(GRP_NO INTEGER)"}, 0},
      {"a number that is not one",
       {"CREATE TABLE OPCDEVICE(DEV_NO INTEGER PRIMARY KEY,DevName TEXT,FullName TEXT,MAC TEXT,ConnStr TEXT,"
        "ModelName TEXT,IOType INTEGER,Refresh INTEGER,Timeout INTEGER,Port INTEGER,Sampling INTEGER,"
        "Active INTEGER,Simulate INTEGER,Heartbeat INTEGER,HWID INTEGER,EnChNumber INTEGER,ChLocked INTEGER)",
        "CREATE TABLE OPCGROUP(GRP_NO INTEGER PRIMARY KEY,GrpName TEXT,FullName TEXT,DEV_NO INTEGER,GRP_NO2 INTEGER)",
        "CREATE TABLE OPCTAG(TAG_NO INTEGER)",
        "INSERT INTO OPCDEVICE (DevName,FullName,Refresh) VALUES ('d','d','fast')"},
       CDBCONTROL::READ_RECORD_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home.File(std::string(c.name) + ".mdb");
    if (c.sql.empty())
      home.Write(std::string(c.name) + ".mdb", std::string(4096, 'x'));
    else
      ASSERT_TRUE(RunSql(path, c.sql));
    for (int mode : {CDBCONTROL::MODE_LOAD, CDBCONTROL::MODE_IMPORT}) {
      FakeTree tree;
      tree.SetConfigLoaded(true);
      std::string error;
      int code = -1;
      EXPECT_FALSE(LoadTree(tree, path, mode, &error, &code));
      EXPECT_FALSE(tree.IsConfigLoaded());
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(code, c.code);
      EXPECT_TRUE(tree.built.empty());
    }
  }
  FakeTree tree;
  EXPECT_FALSE(LoadTree(tree, home.File("missing.mdb"), CDBCONTROL::MODE_IMPORT));
  EXPECT_FALSE(platform::FileExists(home.File("missing.mdb")));
}

TEST_F(DbControlTest, StopFlagEndsTheLoadAsAFailure) {
  FakeTree saved;
  SaveStartTree(saved, 2);
  TDMOD dm;
  dm.ADOConn1.SetDatabasePath(Mdb());
  std::string error;
  ASSERT_TRUE(dm.ADOConn1.Open(false, error));
  FakeTree tree;
  std::atomic<bool> stop{true};
  CDBCONTROL db(&dm, nullptr, &tree, Mdb(), CDBCONTROL::MODE_LOAD);
  EXPECT_FALSE(db.LoadAll(&stop));
  EXPECT_FALSE(tree.IsConfigLoaded());
  EXPECT_TRUE(tree.built.empty());
}

TEST_F(DbControlTest, AutomaticSavesLeaveTheFileAloneUntilTheTreeIsLoaded) {
  FakeTree saved;
  SaveStartTree(saved, 2);
  const std::string before = home.Read("OPC.mdb");

  FakeTree failed;  // a tree whose load failed
  failed.devices = MakeTree(1);
  failed.SetConfigLoaded(false);
  EXPECT_FALSE(SaveTree(failed, Mdb(), CDBCONTROL::MODE_CREATE, CDBCONTROL::SaveOrigin::Automatic));
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &failed, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    EXPECT_FALSE(db.IsOpened());
    EXPECT_FALSE(db.SaveDevice(failed.Handle(0)));
    EXPECT_FALSE(db.DeleteDevice(failed.Handle(0)));
  }
  EXPECT_EQ(home.Read("OPC.mdb"), before);

  // The user's own save goes through and makes the tree count as loaded.
  EXPECT_TRUE(SaveTree(failed, Mdb(), CDBCONTROL::MODE_CREATE, CDBCONTROL::SaveOrigin::User));
  EXPECT_TRUE(failed.IsConfigLoaded());
  EXPECT_EQ(QueryRows(Mdb(), "SELECT DevName FROM OPCDEVICE"), std::vector<std::string>{"dev0"});
}

TEST_F(DbControlTest, DeviceSaveRewritesOnlyThatDeviceAndCompactsBesideTheFile) {
  FakeTree tree;
  SaveStartTree(tree, 3);
  // The working folder is elsewhere: the compaction must not use it.
  TempHome elsewhere;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.Path());

  tree.devices[1].row.Refresh = 777;
  tree.devices[1].tags.pop_back();
  tree.devices[1].tags[0].TagName[0] = '\0';  // cannot be stored: reported, the rest still written
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &tree, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    ASSERT_TRUE(db.IsOpened());
    EXPECT_FALSE(db.SaveDevice(tree.Handle(1)));
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
  EXPECT_TRUE(platform::FileExists(home.File("BAK_$$$.MDB")));
  EXPECT_FALSE(platform::FileExists(home.File("TMP_$$$.MDB")));

  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  // The saved device now comes last, as its rows were written anew.
  std::vector<ConfigDeviceRows> expected = {tree.devices[0], tree.devices[2], tree.devices[1]};
  expected[2].tags.erase(expected[2].tags.begin());
  EXPECT_EQ(CompareTrees(expected, loaded.built), "");

  // A device no longer in the list: nothing written, no failure.
  FakeTree other;
  other.SetConfigLoaded(true);
  other.devices = MakeTree(1);
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &tree, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    EXPECT_TRUE(db.SaveDevice(other.Handle(0)));
  }
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &tree, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    EXPECT_TRUE(db.DeleteDevice(tree.Handle(0)));
  }
  EXPECT_EQ(QueryRows(Mdb(), "SELECT DevName FROM OPCDEVICE"), (std::vector<std::string>{"dev2", "dev1"}));
  EXPECT_EQ(QueryRows(Mdb(), "SELECT COUNT(*) FROM OPCTAG WHERE FullName LIKE 'dev0.%'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(QueryRows(Mdb(), "SELECT COUNT(*) FROM OPCGROUP WHERE FullName LIKE 'dev0.%'"),
            std::vector<std::string>{"0"});
}

TEST_F(DbControlTest, DeviceSaveIntoAnOlderFileRewritesTheWholeTreeInTheCurrentLayout) {
  ASSERT_TRUE(RunSql(
      Mdb(),
      {"CREATE TABLE OPCDEVICE(DEV_NO INTEGER PRIMARY KEY,DevName TEXT,FullName TEXT)",
       "CREATE TABLE OPCGROUP(GRP_NO INTEGER PRIMARY KEY)", "CREATE TABLE OPCTAG(TAG_NO INTEGER PRIMARY KEY)",
       "CREATE TABLE SYSTEMINFO(MajorVer INTEGER,MinorVer INTEGER,CheckVer INTEGER)",
       "INSERT INTO SYSTEMINFO VALUES(1,4,0)", "INSERT INTO OPCDEVICE (DevName,FullName) VALUES ('old','old')"}));
  FakeTree tree;
  tree.SetConfigLoaded(true);
  tree.devices = MakeTree(2);
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &tree, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    ASSERT_TRUE(db.IsOpened());
    EXPECT_TRUE(db.SaveDevice(tree.Handle(0)));
  }
  EXPECT_EQ(QueryRows(Mdb(), "SELECT * FROM SYSTEMINFO"), std::vector<std::string>{"1|16|0"});
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  EXPECT_EQ(CompareTrees(tree.devices, loaded.built), "");
  EXPECT_FALSE(platform::FileExists(home.File("OPC.mdb.saving")));

  // A missing file is created with its tables before the device is written.
  std::filesystem::remove(Mdb());
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &tree, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    EXPECT_TRUE(db.SaveDevice(tree.Handle(1)));
  }
  EXPECT_EQ(QueryRows(Mdb(), "SELECT DevName FROM OPCDEVICE"), std::vector<std::string>{"dev1"});
  EXPECT_EQ(QueryRows(Mdb(), "SELECT * FROM SYSTEMINFO"), std::vector<std::string>{"1|16|0"});
}

// Importing an old file says nothing about OPC.mdb: the next device save
// must not take OPC.mdb for old and rewrite it from the tree.
TEST_F(DbControlTest, StoredVersionBelongsToEachFile) {
  FakeTree tree;
  SaveStartTree(tree, 2);
  std::string old = home.File("old.mdb");
  ASSERT_TRUE(RunSql(old, {"CREATE TABLE OPCDEVICE(DEV_NO INTEGER PRIMARY KEY,DevName TEXT,FullName TEXT,MAC TEXT,"
                           "ConnStr TEXT,ModelName TEXT,IOType INTEGER,Refresh INTEGER,Timeout INTEGER,Port INTEGER,"
                           "Sampling INTEGER,Active INTEGER,Simulate INTEGER,Heartbeat INTEGER,HWID INTEGER,"
                           "EnChNumber INTEGER,ChLocked INTEGER)",
                           "CREATE TABLE OPCGROUP(GRP_NO INTEGER PRIMARY KEY,GrpName TEXT,FullName TEXT,DEV_NO "
                           "INTEGER,GRP_NO2 INTEGER)",
                           "CREATE TABLE OPCTAG(TAG_NO INTEGER PRIMARY KEY)"}));
  FakeTree imported;
  ASSERT_TRUE(LoadTree(imported, old, CDBCONTROL::MODE_IMPORT));

  // The tree now holds only dev0; a rewrite would drop dev1 from OPC.mdb.
  FakeTree current;
  current.SetConfigLoaded(true);
  current.devices = {tree.devices[0]};
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &current, nullptr, Mdb(), CDBCONTROL::MODE_DEVICE);
    EXPECT_EQ(db.StoredVersion(), 0x11000u);
    EXPECT_TRUE(db.SaveDevice(current.Handle(0)));
  }
  EXPECT_EQ(QueryRows(Mdb(), "SELECT DevName FROM OPCDEVICE"), (std::vector<std::string>{"dev1", "dev0"}));
}

TEST_F(DbControlTest, FilesAreKindedByTheirNameAndCompactionKeepsRows) {
  EXPECT_EQ(CDBCONTROL::FileKindOf("/x/OPC.mdb"), CDBCONTROL::FILE_MDB);
  EXPECT_EQ(CDBCONTROL::FileKindOf("/x/a.mdb.bak"), CDBCONTROL::FILE_MDB);
  EXPECT_EQ(CDBCONTROL::FileKindOf("/x/OPC.MDB"), CDBCONTROL::FILE_EXCEL);
  EXPECT_EQ(CDBCONTROL::FileKindOf("/x/export.xlsx"), CDBCONTROL::FILE_EXCEL);

  FakeTree tree;
  SaveStartTree(tree, 2);
  gExeFolder = home.Path();
  EXPECT_TRUE(CDBCONTROL::CompactDatabase("OPC.mdb"));  // a bare name is the home folder's
  gExeFolder.clear();
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, Mdb()));
  EXPECT_EQ(CompareTrees(tree.devices, loaded.built), "");
  EXPECT_FALSE(CDBCONTROL::CompactDatabase(home.File("absent.mdb")));
}
