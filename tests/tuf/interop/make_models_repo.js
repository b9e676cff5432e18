// Builds a TUF repository with @tufjs/models (an implementation independent of ours):
// consistent snapshots, a root rotation, and a delegated role. Usage:
//   node make_models_repo.js DIR
// Writes DIR/metadata, DIR/targets and DIR/expected.json ({path: content}).
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const {
  Key, Metadata, MetaFile, Root, Signature, Snapshot, TargetFile, Targets, Timestamp,
} = require('@tufjs/models');
const { canonicalize } = require('@tufjs/canonical-json');

const SPEC_VERSION = '1.0.31';
const dir = process.argv[2];
const expires = new Date(Date.now() + 86400 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');

function newKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const keyJson = { keytype: 'ed25519', scheme: 'ed25519', keyval: { public: raw.toString('hex') } };
  const keyID = crypto.createHash('sha256').update(canonicalize(keyJson)).digest('hex');
  const key = new Key({ keyID, keyType: 'ed25519', scheme: 'ed25519', keyVal: keyJson.keyval });
  const signer = (data) =>
    new Signature({ keyID, sig: crypto.sign(null, data, privateKey).toString('hex') });
  return { key, signer };
}

function write(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function writeMetadata(name, metadata) {
  const bytes = Buffer.from(JSON.stringify(metadata.toJSON(), null, 1));
  write(path.join(dir, 'metadata', name), bytes);
  return bytes;
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function addTarget(targets, targetPath, content, expected) {
  const digest = sha256(content);
  targets.addTarget(new TargetFile({ path: targetPath, length: content.length, hashes: { sha256: digest } }));
  const parsed = path.posix.parse(targetPath);
  write(path.join(dir, 'targets', parsed.dir, `${digest}.${parsed.base}`), content);
  expected[targetPath] = content.toString('utf8');
}

const keys = {
  root: newKey(), root2: newKey(), timestamp: newKey(), snapshot: newKey(), targets: newKey(),
  team: newKey(),
};

// Root version 1, then version 2 with a new root key, signed by both.
const root = new Root({ version: 1, specVersion: SPEC_VERSION, expires, consistentSnapshot: true });
for (const role of ['root', 'timestamp', 'snapshot', 'targets']) root.addKey(keys[role].key, role);
const root1 = new Metadata(root);
root1.sign(keys.root.signer);
writeMetadata('1.root.json', root1);
const rootJson = root.toJSON();
rootJson.version = 2;
rootJson.roles.root.keyids = [keys.root2.key.keyID];
rootJson.keys[keys.root2.key.keyID] = keys.root2.key.toJSON();
delete rootJson.keys[keys.root.key.keyID];
const root2 = new Metadata(Root.fromJSON(rootJson));
root2.sign(keys.root.signer);
root2.sign(keys.root2.signer);
writeMetadata('2.root.json', root2);

const expected = {};
const team = new Targets({ version: 1, specVersion: SPEC_VERSION, expires });
addTarget(team, 'team/tool.bin', Buffer.from('x'.repeat(50000)), expected);
const teamMetadata = new Metadata(team);
teamMetadata.sign(keys.team.signer);
const teamBytes = writeMetadata('1.team.json', teamMetadata);

const topTargets = Targets.fromJSON({
  _type: 'targets', spec_version: SPEC_VERSION, version: 1, expires, targets: {},
  delegations: {
    keys: { [keys.team.key.keyID]: keys.team.key.toJSON() },
    roles: [{
      name: 'team', keyids: [keys.team.key.keyID], threshold: 1, terminating: true,
      paths: ['team/*'],
    }],
  },
});
addTarget(topTargets, 'hello.txt', Buffer.from('hello from tuf-js models\n'), expected);
const targetsMetadata = new Metadata(topTargets);
targetsMetadata.sign(keys.targets.signer);
const targetsBytes = writeMetadata('1.targets.json', targetsMetadata);

const snapshot = new Snapshot({
  version: 1, specVersion: SPEC_VERSION, expires,
  meta: {
    'targets.json': new MetaFile({ version: 1, length: targetsBytes.length, hashes: { sha256: sha256(targetsBytes) } }),
    'team.json': new MetaFile({ version: 1 }),
  },
});
const snapshotMetadata = new Metadata(snapshot);
snapshotMetadata.sign(keys.snapshot.signer);
const snapshotBytes = writeMetadata('1.snapshot.json', snapshotMetadata);

const timestamp = new Timestamp({
  version: 1, specVersion: SPEC_VERSION, expires,
  snapshotMeta: new MetaFile({ version: 1, length: snapshotBytes.length, hashes: { sha256: sha256(snapshotBytes) } }),
});
const timestampMetadata = new Metadata(timestamp);
timestampMetadata.sign(keys.timestamp.signer);
writeMetadata('timestamp.json', timestampMetadata);
write(path.join(dir, 'expected.json'), JSON.stringify(expected));
