// Refreshes a repository with tuf-js (an independent client) and downloads targets.
// Usage: node tufjs_client.js METADATA_URL TARGET_URL METADATA_DIR TARGET_DIR PATH...
// METADATA_DIR must hold the trusted root.json. Prints each target's local file.
'use strict';
const path = require('path');
const { Updater } = require('tuf-js');

async function main() {
  const [metadataBaseUrl, targetBaseUrl, metadataDir, targetDir, ...targets] = process.argv.slice(2);
  const updater = new Updater({ metadataBaseUrl, targetBaseUrl, metadataDir, targetDir });
  await updater.refresh();
  for (const targetPath of targets) {
    const info = await updater.getTargetInfo(targetPath);
    if (!info) throw new Error(`target ${targetPath} not found`);
    const file = await updater.downloadTarget(info, path.join(targetDir, encodeURIComponent(targetPath)));
    console.log(file);
  }
}

main().catch((error) => {
  console.error(`tuf-js: ${error.message}`);
  process.exit(1);
});
